# shellcheck shell=bash
# Sourced by the checks that picture zedka at a screen scale, with $src, $build and $fake set.
# scaled_shot PICTURES NAME SCALE [zedka-shot options]: scripts/shot.sh --check into PICTURES at
# QT_SCALE_FACTOR SCALE on a 1920x1080 screen scaled as much, its output in NAME.log; a CUT or
# CONTRAST line, or an end other than 0, is said and sets fail=1.
scaled_shot() {
  local pictures=$1 name=$2 scale=$3
  shift 3
  rm -rf "$pictures"
  local screen code lines
  screen=$(awk -v s="$scale" 'BEGIN { printf "%dx%d", 1920 * s, 1080 * s }')
  # shellcheck disable=SC2154 # $src and $fake are the sourcing script's
  QT_SCALE_FACTOR=$scale ZEDKA_SHOT_SCREEN=$screen timeout 100 "$src/scripts/shot.sh" "$pictures" --lib "$fake" \
    --check "$@" > "$name.log" 2>&1
  code=$?
  lines=$(grep -E $'^(CUT|CONTRAST)\t' "$pictures/dump.txt" 2> /dev/null)
  if [ "$code" != 0 ] || [ -n "$lines" ]; then
    echo "$name: zedka-shot --check ended with $code"
    [ -n "$lines" ] && echo "$lines"
    [ "$code" != 0 ] && [ -z "$lines" ] && tail -5 "$name.log"
    # shellcheck disable=SC2034 # the sourcing script's
    fail=1
  fi
  return 0
}
