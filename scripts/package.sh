#!/usr/bin/env bash
# Builds the Debian package of the module and zedka and prints its path: a release build
# of the product alone (no tests, benchmarks or developer programs), which trusts no test
# authority, turned into a .deb by CPack, its dependencies from dpkg-shlibdeps, then
# checked by lintian (an error stops the script).
#   scripts/package.sh [BUILD_DIR]     (default: build-package/)
# ZEDKA_SERVER_CA_DIR, when set, is the folder of the production server authorities;
# CMAKE_ARGS adds configure options (as scripts/setup.sh takes them).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-package}

SETUP_INSTALL_ONLY=1 "$here/scripts/setup.sh"
# Release with Debian's own optimisation (-O2 -g; the package's files are stripped): the
# developer tree's flags, so that where BUILD_DIR lies as deep below the sources as build/
# does, ccache serves most of the product's objects from the developer tree's compile.
args=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -g -DNDEBUG"
  -DZEDKA_TRUST_TEST_SERVERS=OFF -DBUILD_TESTING=OFF
  -DCMAKE_INSTALL_PREFIX=/usr -DZEDKA_LIB_PATH=/usr/lib/ -DZEDKA_LIB64_PATH=/usr/lib64/
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
[ -z "${ZEDKA_SERVER_CA_DIR:-}" ] || args+=(-DZEDKA_SERVER_CA_DIR="$ZEDKA_SERVER_CA_DIR")
mkdir -p "$build"
# shellcheck disable=SC2086
cmake -S "$here" -B "$build" -G Ninja "${args[@]}" ${CMAKE_ARGS:-} >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log" >&2
  exit 1
}
cmake --build "$build" --target dunvalep11 dunvalejc zedka dunvale_changelog
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/package/*.deb)
lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" >&2
echo "$deb"
