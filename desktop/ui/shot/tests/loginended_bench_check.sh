#!/usr/bin/env bash
# Writes whose login another program ended while their dialog was open, as a user meets them:
# the Java Card v2 demo token in reader 0 (put in by the caller), zedka-shot on a virtual display
# logging in and opening Edit Label, then Import Certificate; while each dialog is open
# pkcs11-tool changes the user PIN in a process of its own. The login comes back saying why,
# the new PIN is typed, and the label and the certificate are read back with pkcs11-tool.
#   loginended_bench_check.sh SRC BUILD
set -euo pipefail
src=$1
build=$2
export ZEDKA_BUILD=$build DEBUG_KELMO_DEV=1
module=$build/lib/libdunvalep11.so.3
slot=52481 # 0xcd01, reader 0
work=$(mktemp -d)
# LOGINENDED_KEEP=1 keeps the pictures and dumps to look at.
if [ -n "${LOGINENDED_KEEP:-}" ]; then
  echo "kept in $work"
else
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$HOME"
fail=0
complain() {
  echo "$*"
  fail=1
}

. "$src/desktop/ui/shot/tests/pin_elsewhere.sh"
shot() { # shot DIR ARGS...: one run, answered from DIR.script
  timeout 300 "$src/scripts/shot.sh" "$1" --token 0xcd01 --log "$work/$1.log" --script "$1.script" \
    "${@:2}" > "$1.out" 2>&1 || complain "$1: shot.sh ended with $?: $(cat "$1.out")"
}
check_run() { # check_run DIR CLASS: the turns (login, CLASS, login again), the login's reason, no box
  local turns picture
  turns=$(for picture in "$1"/dialog-*.png; do
    [ -e "$picture" ] && basename "$picture" .png | sed 's/^dialog-[0-9]*-//'
  done | paste -sd,)
  [ "$turns" = "QLoginDialog,$2,QLoginDialog" ] || complain "$1: turns $turns"
  grep -q $'^WIDGET\t3\t.*Your login to the token ended (for example, the PIN was changed in another program). Enter the PIN again.' \
    "$1/dump.txt" || complain "$1: the second login does not say the login ended: $(grep $'^WIDGET\t3\t' "$1/dump.txt")"
  if grep -q $'^BOX\t' "$1/dump.txt"; then complain "$1: a box: $(grep $'^BOX\t' "$1/dump.txt")"; fi
}
objects() { pkcs11-tool --module "$module" --slot "$slot" -O > "$1" 2>&1 || complain "pkcs11-tool -O: $(cat "$1")"; }

# Edit Label on the data object "Greeting".
{
  echo 'QLoginDialog: type PINEdit=1234; press okButton'
  echo "QEditLabelDialog: $(change_pin 1234 5678); clear labelEdit; type labelEdit=Renamed Greeting; press okButton"
  echo 'QLoginDialog: type PINEdit=5678; press okButton'
} > label.script
shot label --show objects --select Greeting --act onMenu_Object_EditLabel
check_run label QEditLabelDialog
grep -qxF $'STATUSLOG\tObject label is changed successfully.' label/dump.txt ||
  complain "label: no success line: $(grep $'^STATUS' label/dump.txt)"
objects label.objects
grep -qE "label: *'?Renamed Greeting'?$" label.objects || complain "label: not on the token: $(cat label.objects)"

# Import Certificate of a new self-signed certificate.
openssl req -x509 -newkey rsa:2048 -nodes -keyout new.key -subj /CN=Login-Ended-Import -days 30 \
  -outform DER -out new.der 2> /dev/null
{
  echo 'QLoginDialog: type PINEdit=5678; press okButton'
  echo "QImportCertificateDialog: $(change_pin 5678 1234); choose fileButton=$work/new.der; press okButton"
  echo 'QLoginDialog: type PINEdit=1234; press okButton'
} > import.script
shot import --show objects --act onMenu_Object_ImportCertificateOrCertificateChain
check_run import QImportCertificateDialog
grep -qxF $'STATUSLOG\tThe Certificate is imported successfully.' import/dump.txt ||
  complain "import: no success line: $(grep $'^STATUS' import/dump.txt)"
objects import.objects
grep -q 'CN=Login-Ended-Import' import.objects || complain "import: not on the token: $(cat import.objects)"
pkcs11-tool --module "$module" --slot "$slot" --login --pin 1234 -O > /dev/null 2>&1 ||
  complain "the PIN set last (1234) does not log in"

exit "$fail"
