#!/usr/bin/env bash
# Builds the Debian package of the module and zedka and prints its path: a release build
# of the product alone (no tests, benchmarks or developer programs), which trusts no test
# authority, turned into a .deb by CPack, its dependencies from dpkg-shlibdeps, then
# checked by lintian (an error stops the script).
#   scripts/package.sh [BUILD_DIR]     (default: build-package/)
# ZEDKA_SERVER_CA_DIR, when set, is the folder of the production server authorities.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-package}

SETUP_INSTALL_ONLY=1 "$here/scripts/setup.sh"
args=(-DCMAKE_BUILD_TYPE=Release -DZEDKA_TRUST_TEST_SERVERS=OFF -DBUILD_TESTING=OFF
  -DCMAKE_INSTALL_PREFIX=/usr -DZEDKA_LIB_PATH=/usr/lib/ -DZEDKA_LIB64_PATH=/usr/lib64/
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
[ -z "${ZEDKA_SERVER_CA_DIR:-}" ] || args+=(-DZEDKA_SERVER_CA_DIR="$ZEDKA_SERVER_CA_DIR")
cmake -S "$here" -B "$build" -G Ninja "${args[@]}" >"$build.configure.log" 2>&1 || {
  cat "$build.configure.log" >&2
  exit 1
}
rm -f "$build.configure.log"
cmake --build "$build" --target dunvalep11 dunvalejc zedka dunvale_changelog
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/package/*.deb)
lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" >&2
echo "$deb"
