#!/usr/bin/env bash
# A self-enrolment and then a renewal on the Java Card v2 demo token in reader 0 (put in by the
# caller) whose login another program ends: while a dialog of the road waits, pkcs11-tool
# changes the user PIN in a process of its own. The road asks for the PIN again saying why,
# the new PIN is typed, and the order goes on to its certificate: no box, no "(0x0)", nobody
# sent to the RA; the token read back with pkcs11-tool.
#   enrolment_loginended_bench_check.sh SRC BUILD
set -euo pipefail
src=$1
build=$2
export ZEDKA_BUILD=$build DUNVALE_BUILD_DIR=$build DEBUG_KELMO_DEV=1
. "$src/desktop/ui/shot/tests/enrol_work.sh"
module=$build/lib/libdunvalep11.so.3
slot=52481 # 0xcd01, reader 0
fail=0
complain() {
  echo "$*"
  fail=1
}
. "$src/desktop/ui/shot/tests/pin_elsewhere.sh"
ended_line=$'Your login to the token ended (for example, the PIN was changed in another program). Enter the PIN again.'
check_run() { # check_run NAME TURNS TURN: those turns, the login of turn TURN saying why, no box
  local turns
  turns=$(ls "$1" | grep '^dialog-' | sed 's/^dialog-[0-9]*-//; s/\.png$//' | paste -sd, || true)
  [ "$turns" = "$2" ] || complain "$1: turns $turns"
  grep -q $'^WIDGET\t'"$3"$'\t.*'"$ended_line" "$1/dump.txt" ||
    complain "$1: the login of turn $3 does not say the login ended: $(grep $'^WIDGET\t'"$3"$'\t' "$1/dump.txt")"
  if grep -q $'^BOX\t' "$1/dump.txt"; then complain "$1: a box: $(grep $'^BOX\t' "$1/dump.txt")"; fi
  if grep -qF -e '(0x0)' -e 'contact your RA' "$1/dump.txt"; then
    complain "$1: $(grep -F -e '(0x0)' -e 'contact your RA' "$1/dump.txt")"
  fi
  if grep -q $'^STATUSLOG\t.*could not be removed' "$1/dump.txt"; then
    complain "$1: $(grep $'^STATUSLOG\t.*could not be removed' "$1/dump.txt")"
  fi
  for line in $'STATUSLOG\tYour certificate was imported successfully' $'WAITS\t0' $'RUNS\t0'; do
    grep -qxF "$line" "$1/dump.txt" || complain "$1: missing in the dump: $line"
  done
}

# The self-enrolment of order 12-3456-7890: the PIN changes while the certificate password is asked.
self_enrol s "CertificatePassword: $(change_pin 1234 5678); type lineEdit=demo123; press okButton" \
  'QLoginDialog: type PINEdit=5678; press okButton' || complain "s: shot.sh ended with $?: $(cat s.out)"
check_run s SelfEnrollment,ShowPersonalDataDialog,QLoginDialog,CertificatePassword,QLoginDialog 5
grep -qxF $'STATUSLOG\tYour certificate chain was imported successfully' s/dump.txt ||
  complain "s: no chain line: $(grep $'^STATUS' s/dump.txt)"
read_enrolled || fail=1
first=$id
pkcs11-tool --module "$module" --slot "$slot" --login --pin 5678 -O > s.objects 2>&1 ||
  complain "s: the new PIN does not log in: $(cat s.objects)"
grep -q "^Private Key Object" s.objects || complain "s: no private key on the token"
awk -v id="$first" '$1 == "ID:" && $2 == id { n++ } END { exit n < 3 }' s.objects ||
  complain "s: the certificate $first has not its key pair: $(cat s.objects)"

# The renewal of Ana Souza's digital ID (order 12-3456-7892): the PIN changes back while the
# personal data wait for the signature of the term.
printf '%s\n' 'SelfEnrollment: type reqId=12-3456-7892; type password=demo123; press okButton' \
  'QSelectTokenDialog: press okButton' 'QLoginDialog: type PINEdit=5678; press okButton' \
  'QSelectDigitalIDDialog: pick digitalIDsComboBox=Ana Souza:7; press okButton' \
  'QDefinePassphrase: type newPassword=renew42; type confirmPassword=renew42; press okButton' \
  "ShowPersonalDataDialog: $(change_pin 5678 1234); press okButton" \
  'QLoginDialog: type PINEdit=1234; press okButton' |
  timeout 300 "$src/scripts/shot.sh" r --act on_renewalRadioButton_clicked \
    --set "PREFIXES_TEVRA/12_CERT=$url" --log r.log --script - > r.out 2>&1 ||
  complain "r: shot.sh ended with $?: $(cat r.out)"
check_run r SelfEnrollment,QSelectTokenDialog,QLoginDialog,QSelectDigitalIDDialog,QDefinePassphrase,ShowPersonalDataDialog,QLoginDialog 7
pkcs11-tool --module "$module" -O --type cert > certs.txt 2>&1
ids=$(awk '/subject:.*CN=Ana Souza:7/ { found = 1 } found && /ID:/ { print $2; found = 0 }' certs.txt)
[ "$(wc -w <<< "$ids")" = 2 ] || complain "r: the Ana Souza:7 certificates on the token: '$ids'"
second=$(grep -vxF "$first" <<< "$ids" || true)
if [ "$(wc -w <<< "$second")" = 1 ]; then
  pkcs11-tool --module "$module" --read-object --type cert --id "$second" -o second.der > /dev/null 2>&1
  openssl x509 -inform DER -in second.der -out second.pem
  key_pair_of "$second" second.pem || fail=1
fi

[ "$fail" = 0 ] || cat s/dump.txt r/dump.txt
exit "$fail"
