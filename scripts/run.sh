#!/usr/bin/env bash
# The main job: install, build, start the card test bench (pcscd with a demo card in the first
# virtual reader), show the readers and the module loaded by a PKCS#11 client, stop the bench;
# then start zedka from the build's developer tree.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
bench="$here/tools/cardemu/bench/bench.sh --dir $here/build/bench"
trap '$bench down' EXIT
$bench up --reader 0
opensc-tool --list-readers
# pkcs11-tool ends with 1 after printing when the module shows no slot yet.
pkcs11-tool --module "$here/build/lib/libdunvalep11.so" --show-info || [ $? -eq 1 ]
$bench down
trap - EXIT

# zedka: with a display it runs until its window is closed; without one it runs
# on a virtual display for a few seconds and is then asked to end (SIGTERM).
zedka="$here/build/desktop/app/bin/zedka"
export DEBUG_KELMO_DEV=1
if [ -n "${DISPLAY:-}" ]; then
    "$zedka"
else
    xvfb-run -a "$zedka" &
    runner=$!
    sleep "${ZEDKA_RUN_SECONDS:-5}"
    # zedka is xvfb-run's own child: end it and let xvfb-run take its display down.
    pid=$(pgrep -P "$runner" -x zedka || true)
    if [ -n "$pid" ]; then
        kill -TERM "$pid"
    fi
    wait "$runner"
fi
echo "zedka ended with 0"
