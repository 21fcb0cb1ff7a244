#!/usr/bin/env bash
# Installs every Debian package the project needs (quick when all are present),
# then configures and builds into build/ (or the directory given as $1).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ccache lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl zlib1g-dev
  libpcsclite-dev pcscd vsmartcard-vpcd pcsc-tools
  libgdbm-dev libgdbm-compat-dev
  libnss3-dev libnss3-tools opensc firefox-esr
  qtbase5-dev qttools5-dev qttools5-dev-tools fonts-dejavu-core
  xvfb xauth trayer clang libclang-rt-14-dev
  lintian p11-kit dpkg-dev python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "${SETUP_INSTALL_ONLY:-0}" = 1 ] && exit 0

build=${1:-$here/build}
# zedka looks for the token and Java Card libraries first in this tree's lib/: an
# absolute path, or programs started from another folder (ctest's) would not find them.
mkdir -p "$build"
build=$(cd "$build" && pwd)
cmake -S "$here" -B "$build" -G Ninja -DZEDKA_LIB_PATH="$build/lib/" ${CMAKE_ARGS:-}
cmake --build "$build"
