#!/usr/bin/env bash
# zedka-shot on a virtual display over the real module and the emulator's unregistered Java
# Card in reader 0 (bench.sh with-card), with the bench's registry in a home of its own:
# "Query Unknown Token" pictured, its card key copied and exported, then the card registered
# from the known card and shown as a blank token; and the unknown-ATR message with a long ATR.
# Usage: unknowncard_xvfb_check.sh SOURCE_DIR BUILD_DIR (KEEP=1 keeps the work folder)
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
cd "$work"
"$src/tools/cardemu/bench/bench.sh" --dir "$build/bench" registry "$work/home" --jc2 --no-applet \
  --unregistered >/dev/null
export DUNVALE_HOME=$work/home ZEDKA_BUILD=$build
registry=$work/home/.morvane/registry
key=c0ffee99000019630200000d0000
fail=0
shot() { # shot DIR STEP... -- [zedka-shot options]
  local dir=$1 code=0
  shift
  : >"$dir.steps"
  while [ "$1" != -- ]; do
    printf '%s\n' "$1" >>"$dir.steps"
    shift
  done
  shift
  [ -s "$dir.steps" ] && set -- "$@" --script "$dir.steps"
  timeout 100 "$src/scripts/shot.sh" "$dir" "$@" >"$dir.log" 2>&1 || code=$?
  [ "$code" = 0 ] || { echo "shot.sh $dir ended with $code"; cat "$dir.log"; fail=1; }
}
expect() { # expect DIR LINE
  grep -qxF "$2" "$1/dump.txt" || { echo "missing in $1/dump.txt: $2"; fail=1; }
}
token() { # token DIR NAME: slot 0's line ends with NAME and its state
  grep -q $'^TOKEN\t0xcd01\t0x[0-9a-f]*\t'"$2"$'\tuninitialized$' "$1/dump.txt" || { echo "slot 0 is not $2 in $1"; fail=1; }
}
size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $3*256+$4 "x" $7*256+$8}'; }
picture() { # picture FILE: a dialog's picture has the window's size
  [ "$(size "$1")" = 800x600 ] || { echo "$1 is $(size "$1")"; fail=1; }
}

# The card as it comes: no model, so no token.
shot before -- --pages tokens
token before 'Unknown Token'

# The card key on the clipboard and in a registry file; the registry stays as it was.
before=$(sha1sum <"$registry")
mkdir out
shot export 'QueryUnknown: press copyButton' 'QueryUnknown: check checkBox' 'QueryUnknown: press saveButton' \
  'PutOnlyData: clear lineEdit; type lineEdit=My Card; press okButton' -- \
  --token 0xcd01 --act onMenu_Token_QueryUnknownToken --file out/card
awk -F'\t' -v key="$key" '$1 == "WIDGET" && $3 == "CPLCToken" && $7 == key { found = 1 } END { exit !found }' \
  export/dump.txt || { echo "CPLCToken does not show $key"; fail=1; }
expect export $'CLIPBOARD\t'"$key"
picture export/dialog-1-QueryUnknown.png
picture export/dialog-4-PutOnlyData.png
[ "$(stat -c %a out/card.reg 2>/dev/null)" = 600 ] || { echo "out/card.reg is not 0600"; fail=1; }
head=$'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dunvale\\Morvane\\2.0\\Java Card\\Cards\\'"$key"$']\r\n'
[ "$(head -c ${#head} out/card.reg; echo .)" = "$head." ] || { echo "out/card.reg starts otherwise"; fail=1; }
for line in '"AE key"=hex:40,41,42,43,44,45,46,47,48,49,4a,4b,4c,4d,4e,4f' '"AppletType"=dword:00000019' \
  '"AppletPath"="applets\\jc2.cap"' '"Name"="My Card"' '[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\My Card]'; do
  grep -qxF "$line"$'\r' out/card.reg || { echo "out/card.reg lacks $line"; fail=1; }
done
end=$'"Crypto Provider"=""\r\n'
[ "$(tail -c ${#end} out/card.reg; echo .)" = "$end." ] || { echo "out/card.reg ends otherwise"; fail=1; }
[ "$(sha1sum <"$registry")" = "$before" ] || { echo "the export changed the registry"; fail=1; }

# The registration from the known card; the same card, never pulled, is then a blank token.
shot register 'QueryUnknown: check checkBox; pick comboBox=Emulated Java Card v2; press okButton' \
  'PutOnlyData: clear lineEdit; type lineEdit=My Card; press okButton' 'QMessageDialog: press okButton' -- \
  --token 0xcd01 --act onMenu_Token_QueryUnknownToken
grep -q $'^BOX\t[0-9]*\tinformation\tThe registry settings for \'My Card\' have successfully been copied from the settings for \'Emulated Java Card v2\'\\.' \
  register/dump.txt || { echo "no success box"; fail=1; }
grep -qF "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dunvale\\Morvane\\2.0\\Java Card\\Cards\\$key]" "$registry" ||
  { echo "no card entry in the registry"; fail=1; }
grep -qF '"Name"="My Card"' "$registry" || { echo "no name in the registry"; fail=1; }
grep -qiF 'SmartCards\My Card]' "$registry" || { echo "no smart-card entry in the registry"; fail=1; }
shot tokens -- --pages tokens
token tokens 'Blank Token'

# The unknown-ATR message: the ATR whole in the dialog, as in the report.
atr=3bfe1800008031fe454a434f5034315632323180ffffffffffffffffffffffffffffffffffff
shot message 'QueryUnknownMessage: press okButton' 'QueryUnknownMessage: press cancelButton' -- \
  --dialog QueryUnknownMessage --arg "$atr"
awk -F'\t' -v atr="$atr" '$1 == "WIDGET" && $3 == "atrNumber" && $7 == atr { found = 1 } END { exit !found }' \
  message/dump.txt || { echo "atrNumber does not show $atr"; fail=1; }
expect message $'CLIPBOARD\tCSP : Morvane Standard Cryptographic Service Provider\\nATR :'"$atr"$'\\nVERSION : 3.0.0 (4202)'
picture message/dialog-1-QueryUnknownMessage.png
[ "$fail" = 0 ] || cat before/dump.txt export/dump.txt register/dump.txt message/dump.txt
exit "$fail"
