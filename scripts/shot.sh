#!/usr/bin/env bash
# Pictures of zedka's main window under a virtual display: shot.sh DIR [zedka-shot options]
# writes DIR/main-<page>.png and DIR/dump.txt (build/ of this tree, its developer tree).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: shot.sh DIR [--pages tokens,about] [--lib FILE]}
shift
build=${ZEDKA_BUILD:-$here/build}
mkdir -p "$out"
DEBUG_KELMO_DEV=${DEBUG_KELMO_DEV:-1} exec xvfb-run -a "$build/desktop/app/bin/zedka-shot" --out "$out" --dump "$@"
