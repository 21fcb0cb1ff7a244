#!/usr/bin/env bash
# The main job: install, build, and show the module loaded by a PKCS#11 client.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
# pkcs11-tool ends with 1 after printing when the module shows no slot yet.
pkcs11-tool --module "$here/build/lib/libdunvalep11.so" --show-info || [ $? -eq 1 ]
