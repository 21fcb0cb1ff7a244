#!/usr/bin/env bash
# Builds the Debian packages and prints their paths, one a line: dunvale-pkcs11 (the module,
# its Java Card library and its p11-kit registration; no Qt) and zedka (the token manager,
# which depends on it). A release build of the product alone (no tests, benchmarks or
# developer programs), with Debian's hardening flags, which trusts no test authority, turned
# into packages by CPack, their dependencies from dpkg-shlibdeps, then checked by lintian (an
# error stops the script).
#   scripts/package.sh [BUILD_DIR]     (default: build-package/)
# It installs only the Debian packages a release build needs, and only those missing (the one
# step that needs root: as root, through sudo, or through su with root's password); everything
# else runs as the user.
# ZEDKA_SERVER_CA_DIR, when set, is the folder of the production server authorities;
# CMAKE_ARGS adds configure options (as scripts/setup.sh takes them).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-package}

echo "package: the packages a release build needs (installed when missing):" >&2
SETUP_INSTALL_ONLY=1 SETUP_RELEASE_ONLY=1 "$here/scripts/setup.sh" >&2
# Release with Debian's own optimisation (-O2 -g; the packages' files are stripped); the
# hardening flags come with the Release build type (cmake/Hardening.cmake).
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
cmake --build "$build" --target dunvalep11 dunvalejc zedka dunvale_changelog >&2
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >/dev/null)

# What CPack leaves to put right: the maintainer scripts it adds only to run ldconfig, which
# dpkg's trigger (packaging/triggers) runs already, and an Installed-Size counted before the
# files were stripped. dpkg's own count: each file in KiB rounded up, one for a link or folder.
finish() {
  local deb=$1 root f kib
  root=$(mktemp -d "$build/package/unpacked.XXXXXX")
  chmod 0755 "$root"
  dpkg-deb -R "$deb" "$root"
  for f in postinst postrm; do
    if [ -f "$root/DEBIAN/$f" ] && ! grep -vqE '^(#.*|\s*|set -e|\s*ldconfig|if \[ .* \]; then|fi|exit 0)$' \
      "$root/DEBIAN/$f"; then
      rm "$root/DEBIAN/$f"
    fi
  done
  kib=$(find "$root" -path "$root/DEBIAN" -prune -o -mindepth 1 \( -type f -printf '%s\n' -o -printf '1024\n' \) |
    awk '{ total += int(($1 + 1023) / 1024) } END { print total }')
  sed -i "s/^Installed-Size: .*/Installed-Size: $kib/" "$root/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz -b "$root" "$deb" >/dev/null
  rm -rf "$root"
}
debs=("$build"/package/*.deb)
for deb in "${debs[@]}"; do
  finish "$deb"
  lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" >&2
done
printf '%s\n' "${debs[@]}"
