#!/usr/bin/env bash
# The main job: install, build, start the card test bench (pcscd with a demo card in the first
# virtual reader), show the readers and the module loaded by a PKCS#11 client, stop the bench.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
bench="$here/tools/cardemu/bench/bench.sh --dir $here/build/bench"
trap '$bench down' EXIT
$bench up --reader 0
opensc-tool --list-readers
# pkcs11-tool ends with 1 after printing when the module shows no slot yet.
pkcs11-tool --module "$here/build/lib/libdunvalep11.so" --show-info || [ $? -eq 1 ]
