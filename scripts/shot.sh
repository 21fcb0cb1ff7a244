#!/usr/bin/env bash
# Pictures of zedka's main window under a virtual display: shot.sh DIR [zedka-shot options]
# writes DIR/main-<page>.png and DIR/dump.txt (build/ of this tree, its developer tree).
# With --act SLOT or --dialog CLASS (and --step, --script, --file ...) zedka-shot answers the
# dialogs that open from a script and pictures each turn as DIR/dialog-<k>-<CLASS>.png.
# ZEDKA_SHOT_DISPLAY: the first display number to try (xvfb-run's 99 otherwise), so runs
# started side by side do not race for the same free one. ZEDKA_SHOT_SCREEN: the virtual
# screen's size in device pixels (1280x1024), e.g. 3840x2160 for a run at QT_SCALE_FACTOR=2.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: shot.sh DIR [--pages tokens,about] [--lib FILE] [--act SLOT | --dialog CLASS --arg TEXT ...] [--step STEP ...]}
shift
build=${ZEDKA_BUILD:-$here/build}
mkdir -p "$out"
DEBUG_KELMO_DEV=${DEBUG_KELMO_DEV:-1} exec xvfb-run -n "${ZEDKA_SHOT_DISPLAY:-99}" -a \
  -s "-screen 0 ${ZEDKA_SHOT_SCREEN:-1280x1024}x24" "$build/desktop/app/bin/zedka-shot" --out "$out" --dump "$@"
