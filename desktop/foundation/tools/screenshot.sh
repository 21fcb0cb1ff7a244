#!/usr/bin/env bash
# A picture of zedka as it starts from the build's developer tree, on a virtual display.
#   desktop/foundation/tools/screenshot.sh [BUILD_DIR] [OUT.png]
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$here/build}
out=${2:-$build/zedka-screenshot.png}
cmake --build "$build" --target zedka zedka_screengrab > /dev/null
DEBUG_KELMO_DEV=1 xvfb-run -a -s "-screen 0 1024x700x24" bash -c '
    "$1" &
    zedka=$!
    sleep "${ZEDKA_SHOT_DELAY:-3}"
    "$2" "$3"
    kill -TERM $zedka
    wait $zedka
' screenshot "$build/desktop/app/bin/zedka" "$build/desktop/foundation/zedka_screengrab" "$out"
echo "$out"
