#!/usr/bin/env bash
# zedka-shot --dialog through scripts/shot.sh on a virtual display: an error box answered
# from a script read on standard input, its chooser answered by --file, and a step for
# another dialog that ends the run with 1.
set -euo pipefail
src=$1
build=$2
fake=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export FAKEP11_SLOTS="0x1:present:Fake Token" ZEDKA_BUILD=$build
fail=0
printf '# save the details, then close\nQMessageDialog: press saveButton\n\nQMessageDialog: press okButton\n' |
  timeout 100 "$src/scripts/shot.sh" s --lib "$fake" --dialog QMessageDialog --arg $'Line one\nLine two' \
    --arg 2 --file err --script - > log 2>&1 || { echo "shot.sh ended with $?"; cat log; exit 1; }
expect() {
  grep -qxF "$1" s/dump.txt || { echo "missing in dump: $1"; fail=1; }
}
expect $'TURN\t1\tQMessageDialog\t800x600'
expect $'BOX\t1\terror\tLine one\\nLine two'
expect $'WIDGET\t1\tmessageIcon\tlabel\tshown\tenabled\t<image icon_error.png>'
expect $'WIDGET\t1\tcancelButton\tbutton\thidden\tenabled\tCancel'
expect $'RESULT\tQMessageDialog\t1'
expect $'WAITS\t0'
grep -q $'^END\tQMessageDialog\t' s/dump.txt || { echo "no END line"; fail=1; }
size=$(od -An -tu1 -j16 -N8 s/dialog-1-QMessageDialog.png | awk '{print $3*256+$4 "x" $7*256+$8}')
[ "$size" = 800x600 ] || { echo "dialog-1-QMessageDialog.png is $size"; fail=1; }
[ "$(od -An -tx1 -N2 err.txt | tr -d ' ')" = fffe ] || { echo "err.txt does not start with FF FE"; fail=1; }
code=0
timeout 100 "$src/scripts/shot.sh" m --lib "$fake" --dialog QMessageDialog --arg x --arg 0 \
  --step 'QLoginDialog: press okButton' > log 2>&1 || code=$?
[ "$code" = 1 ] || { echo "a mismatch ended with $code"; fail=1; }
grep -qxF $'MISMATCH\t1\tQLoginDialog\tQMessageDialog' m/dump.txt || { echo "no MISMATCH line"; fail=1; }
[ "$fail" = 0 ] || cat s/dump.txt
exit "$fail"
