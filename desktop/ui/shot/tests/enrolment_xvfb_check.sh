#!/usr/bin/env bash
# The enrolment entry as a new user meets it: the test enrolment server up, zedka-shot
# pressing the self-enrolment and renewal buttons through scripts/shot.sh, the dialogs
# answered from scripts, each refusal's box, no run left and no password in the log.
set -euo pipefail
src=$1
build=$2
fake=$3
work=$(mktemp -d)
export DUNVALE_BUILD_DIR=$build ZEDKA_BUILD=$build FAKEP11_SLOTS="0x1:present:Fake Token"
cd "$work"
trap '"$src/tools/enrolserver/enrolserver.sh" --dir "$work/e" down > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
ENROLSERVER_UP_TIMEOUT=60 "$src/tools/enrolserver/enrolserver.sh" --dir e up > /dev/null
url=$(cat e/url)
fail=0

# shot NAME BUTTON SCRIPT [zedka-shot options]: one run; its dump is NAME/dump.txt.
shot() {
  local name=$1 button=$2 script=$3
  shift 3
  printf '%s' "$script" |
    timeout 150 "$src/scripts/shot.sh" "$name" --lib "$fake" --act "$button" --log "$name.log" --script - "$@" \
      > "$name.out" 2>&1 || { echo "$name: shot.sh ended with $?"; cat "$name.out"; fail=1; }
}
expect() {
  grep -qxF "$2" "$1/dump.txt" || { echo "$1: missing in dump: $2"; fail=1; }
}
box() {
  [ "$(grep $'^BOX\t' "$1/dump.txt" | cut -f3-)" = "$2" ] || { echo "$1: boxes differ from: $2"; grep $'^BOX\t' "$1/dump.txt"; fail=1; }
}

self=on_selfEnrollRadioButton_clicked
renewal=on_renewalRadioButton_clicked
shot order $self $'SelfEnrollment: type reqId=12 3456 7894; type password=demo123\nSelfEnrollment: press okButton\nShowPersonalDataDialog: press okButton\nQMessageDialog: press okButton\n' \
  --set "PREFIXES_TEVRA/12_CERT=$url"
for turn in 1-SelfEnrollment 2-SelfEnrollment 3-ShowPersonalDataDialog 4-QMessageDialog; do
  size=$(od -An -tu1 -j16 -N8 "order/dialog-$turn.png" 2>/dev/null | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$size" = 800x600 ] || { echo "dialog-$turn.png is ${size:-missing}"; fail=1; }
done
expect order $'WIDGET\t2\treqId\tedit\tshown\tenabled\t1234567894'
expect order $'WIDGET\t2\tpassword\tedit\tshown\tenabled\t<password>'
expect order $'WIDGET\t2\tokButton\tbutton\tshown\tenabled\tOK'
rows=$(grep $'^ROW\t3\tinformationTreeWidget\t' order/dump.txt | cut -f5 | paste -sd,)
[ "$rows" = "Country,Organization,Name,Certificate type,Unit,E-mail,Login" ] || { echo "rows: $rows"; fail=1; }
expect order $'ROW\t3\tinformationTreeWidget\t2\tName\tCarla Dias'
box order "error	Your request is not yet available to continue the process. If you have any questions please, contact your RA."
expect order $'RUNS\t0'
grep -q '^\[TRACE\]' order.log || { echo "no TRACE line in the log"; fail=1; }
if grep -qF -e demo123 -e "$(printf demo123 | base64)" order.log; then echo "the password reached the log"; fail=1; fi

shot noprefix $self $'SelfEnrollment: type reqId=99 1234 5678; type password=demo123; press okButton\nQMessageDialog: press okButton\nSelfEnrollment: press cancelButton\n' \
  --set "PREFIXES_TEVRA/12_CERT=$url"
box noprefix "error	Check the request id. Please try again."
expect noprefix $'RUNS\t0'

shot notrenewal $renewal $'SelfEnrollment: type reqId=12-3456-7890; type password=demo123; press okButton\nQMessageDialog: press okButton\n' \
  --set "PREFIXES_TEVRA/12_CERT=$url"
expect notrenewal $'WIDGET\t1\tsubtitleLabel\tlabel\tshown\tenabled\tRenewal'
box notrenewal "error	The request ID is not for a renewal process. If you want to issue a new certificate, please press the X button on the main screen of Morvane. If you have any questions, please contact your RA."

shot isrenewal $self $'SelfEnrollment: type reqId=12-3456-7895; type password=demo123; press okButton\nQMessageDialog: press okButton\n' \
  --set "PREFIXES_TEVRA/12_CERT=$url"
box isrenewal "error	The request ID is for a renewal process. If you want to renew your certificate, please press the R button on the main screen of Morvane. If you have any questions, please contact your RA."

shot wrong $self $'SelfEnrollment: type reqId=12-3456-7894; type password=wrong; press okButton\nQMessageDialog: press okButton\n' \
  --set "PREFIXES_TEVRA/12_CERT=$url"
box wrong 'error	The personalization password is not correct. Please, contact your RA for more information.\nError code 00023.'
[ "$(grep -c $'^TURN\t' wrong/dump.txt)" = 2 ] || { echo "wrong: a dialog after the box"; fail=1; }

shot revoked $self $'SelfEnrollment: type reqId=1234-5678; type password=demo123; press okButton\nShowPersonalDataDialog: press okButton\nQMessageDialog: press okButton\n' \
  --set "PREFIXES_TEVRA/10_CERT=$url"
box revoked "error	The order is revoked or rejected. If you have any questions please, contact your RA."
expect revoked $'RUNS\t0'
[ "$fail" = 0 ] || cat order/dump.txt
exit "$fail"
