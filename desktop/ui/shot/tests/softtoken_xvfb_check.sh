#!/usr/bin/env bash
# The software self-enrolment as a new user meets it: the test enrolment server up,
# zedka-shot pressing the self-enrolment button through scripts/shot.sh, the folder
# dialog cancelled and kept, two folders whose file name is taken (another user's file,
# a dangling link) refused, and the file written owner-only into the third.
set -euo pipefail
src=$1
build=$2
fake=$3
export DUNVALE_BUILD_DIR=$build ZEDKA_BUILD=$build FAKEP11_SLOTS="0x1:present:Fake Token"
. "$src/desktop/ui/shot/tests/enrol_work.sh"
fail=0

mkdir taken lnk out
printf 'not yours\n' > taken/Bruno_Lima.p12
# Another user's file where root can make one; a file of ours elsewhere.
[ "$(id -u)" = 0 ] && chown 65534:65534 taken/Bruno_Lima.p12
before=$(sha256sum taken/Bruno_Lima.p12)
ln -s "$work/nowhere.p12" lnk/Bruno_Lima.p12

script='SelfEnrollment: type reqId=12-3456-7891; type password=demo123; press okButton
ShowPersonalDataDialog: press okButton
CertificatePassword: type lineEdit=demo123; press okButton
SelectFolderST: press cancelButton
QMessageDialog: press cancelButton
SelectFolderST: choose fileButton=taken; type newPassword=p12pass9; type confirmPassword=p12pass9
QMessageDialog: press okButton
QMessageDialog: press okButton
SelectFolderST: press okButton
'
printf '%s' "$script" |
  timeout 300 "$src/scripts/shot.sh" s --lib "$fake" --act on_selfEnrollRadioButton_clicked \
    --set "PREFIXES_TEVRA/12_CERT=$url" --file lnk --file out --log z.log --script - > s.out 2>&1 ||
  { echo "shot.sh ended with $?"; cat s.out; fail=1; }

expect() {
  grep -qxF "$1" s/dump.txt || { echo "missing in dump: $1"; fail=1; }
}
turns=$(grep $'^TURN\t' s/dump.txt | cut -f3 | paste -sd,)
[ "$turns" = "SelfEnrollment,ShowPersonalDataDialog,CertificatePassword,SelectFolderST,QMessageDialog,SelectFolderST,QMessageDialog,QMessageDialog,SelectFolderST" ] ||
  { echo "turns: $turns"; fail=1; }
for k in 1 2 3 4 5 6 7 8 9; do
  ls s/dialog-$k-*.png > /dev/null 2>&1 || { echo "no picture of turn $k"; fail=1; }
done
expect $'BOX\t5\tquestion\tYour certificate was issued, but its private key exists only until it is saved. Without the PKCS#12 file the certificate cannot be used. Discard it?'
expect $'BOX\t7\terror\tThe chosen folder already contains a file with the chosen name.'
expect $'BOX\t8\terror\tThe chosen folder already contains a file with the chosen name.'
grep -qP "^WIDGET\t9\tfileEdit\tedit\tshown\tenabled\t.*/out/Bruno_Lima\.p12$" s/dump.txt ||
  { echo "turn 9 does not show out/Bruno_Lima.p12"; fail=1; }
waits=$(grep $'^WAIT\t' s/dump.txt | cut -f2 | grep -v '^Login' | paste -sd,)
[ "$waits" = "Generating key pair...,Get certificate...,Building .p12 file ..." ] || { echo "waits: $waits"; fail=1; }
expect $'STATUSLOG\tThe process finished successfully. Your p12 file is in the path that you have chosen.'
expect $'RUNS\t0'

[ "$(sha256sum taken/Bruno_Lima.p12)" = "$before" ] || { echo "taken/Bruno_Lima.p12 changed"; fail=1; }
[ ! -e "$work/nowhere.p12" ] || { echo "a file appeared at the link's target"; fail=1; }
[ "$(stat -c %a out/Bruno_Lima.p12 2>/dev/null)" = 600 ] || { echo "out/Bruno_Lima.p12 is not mode 600"; fail=1; }
p12=$(openssl pkcs12 -in out/Bruno_Lima.p12 -passin pass:p12pass9 -nodes 2>&1) || { echo "openssl pkcs12: $p12"; fail=1; }
grep -q 'friendlyName: Bruno Lima' <<< "$p12" || { echo "no friendlyName Bruno Lima"; fail=1; }
openssl pkcs12 -in out/Bruno_Lima.p12 -passin pass:p12pass9 -clcerts -nokeys -out user.pem 2> /dev/null
grep -q 'CN *= *Bruno Lima' <<< "$(openssl x509 -in user.pem -noout -subject)" || { echo "no CN = Bruno Lima"; fail=1; }
openssl verify -CAfile e/ca.pem user.pem > /dev/null || { echo "the certificate does not verify"; fail=1; }
key=$(openssl pkcs12 -in out/Bruno_Lima.p12 -passin pass:p12pass9 -nocerts -nodes 2> /dev/null | openssl rsa -noout -modulus)
[ "$key" = "$(openssl x509 -in user.pem -noout -modulus)" ] || { echo "the key is not the certificate's"; fail=1; }
openssl pkcs12 -in out/Bruno_Lima.p12 -passin pass:p12pass9 -cacerts -nokeys 2> /dev/null |
  openssl crl2pkcs7 -nocrl -certfile /dev/stdin | openssl pkcs7 -print_certs -noout | grep '^subject' | sort > cas.txt
openssl crl2pkcs7 -nocrl -certfile e/ca.pem | openssl pkcs7 -print_certs -noout | grep '^subject' | sort > expected.txt
cmp -s cas.txt expected.txt || { echo "the CA certificates differ from e/ca.pem's"; cat cas.txt expected.txt; fail=1; }
grep -q '^\[TRACE\]' z.log || { echo "no TRACE line in the log"; fail=1; }
for secret in demo123 p12pass9; do
  if grep -qF -e "$secret" -e "$(printf %s "$secret" | base64)" z.log; then echo "$secret reached the log"; fail=1; fi
done
[ "$fail" = 0 ] || cat s/dump.txt
exit "$fail"
