#!/usr/bin/env bash
# zedka-shot through scripts/shot.sh on a virtual display: the pictures are the
# window's size and the dump names the window, the pages, their menus and the buttons at their slots.
set -euo pipefail
src=$1
build=$2
fake=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
FAKEP11_SLOTS="0x1:present:Fake Token" FAKEP11_KEYS="0x1:45:Fake Key" ZEDKA_BUILD=$build \
  timeout 60 "$src/scripts/shot.sh" "$out" --lib "$fake" > "$out/log" 2>&1 || { cat "$out/log"; exit 1; }
fail=0
expect() {
  grep -qxF "$1" "$out/dump.txt" || { echo "missing in dump: $1"; fail=1; }
}
expect $'WINDOW\tMorvane IC\t800x600'
expect $'PAGE\ttokens\t0\tTokens'
expect $'PAGE\tabout\t4\tAbout Morvane'
expect $'PAGE\tids\t2\tDigital IDs'
expect $'PAGE\tobjects\t1\tToken \'Fake Token\' Objects'
expect $'TOKEN\t0x1\t0x0000040c\tFake Token\toperational'
expect $'OBJECT\t0x100\t0x2\tPublic Key (2048 bits)\tFake Key\tNo'
# Menu lines end with the colour the item's text is drawn in.
menu() {
  grep -qE "^$1"$'\t#[0-9a-f]{6}$' "$out/dump.txt" || { echo "missing in dump: $1 and a colour"; fail=1; }
}
menu $'MENU\ttokens\t0\tList Token Objects\tenabled'
menu $'MENU\tobjects\t19\tShow Private Objects\tenabled'
menu $'MENU\tids\t13\tCheck Expiration\tdisabled'
colours() {
  awk -F'\t' -v state="$1" '$1 == "MENU" && $5 == state { print $6 }' "$out/dump.txt" | sort -u
}
if [ -n "$(comm -12 <(colours enabled) <(colours disabled))" ]; then
  echo "disabled and enabled menu items share a colour"; fail=1
fi
expect $'BUTTON\thelpRadioButton\t692,119'
# Taken after the first reading of the tokens; no message yet.
expect $'STATUS\thidden\tToken initialized successfully.'
for page in tokens objects ids about; do
  png=$out/main-$page.png
  size=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$size" = 800x600 ] || { echo "$png is $size"; fail=1; }
done
[ "$fail" = 0 ] || cat "$out/dump.txt"
exit "$fail"
