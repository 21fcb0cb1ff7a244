#!/usr/bin/env bash
# Installs every Debian package the project needs (quick when all are present; only when one
# is missing: as root, through sudo, or through su with root's password), then configures and
# builds into build/ (or the directory given as $1).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# What a release build of the module and zedka and its Debian packages need
# (scripts/package.sh), then what the tests, the card test bench and the tools add.
release_packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev file lintian
  libssl-dev openssl zlib1g-dev libpcsclite-dev libgdbm-dev libgdbm-compat-dev libp11-kit-dev
  qtbase5-dev qttools5-dev qttools5-dev-tools libxcb1-dev fonts-dejavu-core
)
packages=(
  "${release_packages[@]}"
  git ccache lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  pcscd vsmartcard-vpcd pcsc-tools
  libnss3-dev libnss3-tools opensc firefox-esr
  xvfb xauth trayer clang libclang-rt-14-dev
  p11-kit python3 strace python3-fusepy
)
# SETUP_RELEASE_ONLY=1: the release build's packages alone.
[ "${SETUP_RELEASE_ONLY:-0}" = 1 ] && packages=("${release_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # The one step that needs root: as root, else through sudo, else through su, which asks for
  # root's password (Debian sets up no sudo unless asked).
  install=(sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"'
    sh "${missing[@]}")
  if [ "$(id -u)" -eq 0 ]; then
    "${install[@]}"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "${install[@]}"
  else
    echo "setup: no sudo: root's password, please (su)"
    su root -c "$(printf '%q ' "${install[@]}")" || {
      echo "setup: could not install as root; as root, run: apt-get install ${missing[*]}" >&2
      exit 1
    }
  fi
fi

[ "${SETUP_INSTALL_ONLY:-0}" = 1 ] && exit 0

build=${1:-$here/build}
# zedka looks for the token and Java Card libraries first in this tree's lib/: an
# absolute path, or programs started from another folder (ctest's) would not find them.
mkdir -p "$build"
build=$(cd "$build" && pwd)
cmake -S "$here" -B "$build" -G Ninja -DZEDKA_LIB_PATH="$build/lib/" ${CMAKE_ARGS:-}
cmake --build "$build"
