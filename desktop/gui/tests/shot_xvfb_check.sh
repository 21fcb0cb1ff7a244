#!/usr/bin/env bash
# zedka-shot through scripts/shot.sh on a virtual display: the pictures are the
# window's size and the dump names the window, the pages, their menus and the buttons at their slots.
set -euo pipefail
src=$1
build=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
ZEDKA_BUILD=$build timeout 60 "$src/scripts/shot.sh" "$out" > "$out/log" 2>&1 || { cat "$out/log"; exit 1; }
fail=0
expect() {
  grep -qxF "$1" "$out/dump.txt" || { echo "missing in dump: $1"; fail=1; }
}
expect $'WINDOW\tMorvane IC\t800x600'
expect $'PAGE\ttokens\t0\tTokens'
expect $'PAGE\tabout\t4\tAbout Morvane'
expect $'PAGE\tids\t2\tDigital IDs'
# Whatever tokens the machine has: the pages are there with their menus.
expect_re() {
  grep -qE "$1" "$out/dump.txt" || { echo "missing in dump: $1"; fail=1; }
}
expect_re $'^PAGE\tobjects\t1\t'
expect_re $'^MENU\ttokens\t0\tList Token Objects\t(enabled|disabled)$'
expect_re $'^MENU\tobjects\t19\tShow Private Objects\t(enabled|disabled)$'
expect_re $'^MENU\tids\t13\tCheck Expiration\t(enabled|disabled)$'
expect $'BUTTON\thelpRadioButton\t692,119'
# Other tests may put cards in and out meanwhile: any status line will do.
expect_re $'^STATUS\t(shown|hidden)\t.+$'
for page in tokens objects ids about; do
  png=$out/main-$page.png
  size=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$size" = 800x600 ] || { echo "$png is $size"; fail=1; }
done
[ "$fail" = 0 ] || cat "$out/dump.txt"
exit "$fail"
