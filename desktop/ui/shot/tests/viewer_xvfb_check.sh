#!/usr/bin/env bash
# The certificate viewer through scripts/shot.sh on a virtual display: a CA and a user
# certificate made here with openssl on the fake module's token (FAKEP11_CERTS), the
# user's viewer opened from the objects page, verified and closed.
set -euo pipefail
src=$1
build=$2
fake=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=Road CA/O=Road' \
  -days 3650 -keyout ca.key -out ca.pem 2> /dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=Road User/O=Road' \
  -keyout user.key -out user.csr 2> /dev/null
# An extension makes it a version-3 certificate.
printf 'keyUsage=digitalSignature\n' > user.ext
openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 20 -extfile user.ext \
  -out user.pem 2> /dev/null
fingerprint=$(openssl x509 -in user.pem -noout -fingerprint -sha1 | sed 's/^[^=]*=//')
export FAKEP11_SLOTS="0x1:present:Fake Token" FAKEP11_CERTS="0x1:$work/ca.pem;0x1:$work/user.pem"
# The CA is the system's trust anchor: without one the check would say the chain ends on the token.
export SSL_CERT_FILE=$work/ca.pem SSL_CERT_DIR=$work/no-anchors
export ZEDKA_BUILD=$build
fail=0
timeout 100 "$src/scripts/shot.sh" s --lib "$fake" --show objects --select 'Road User' \
  --act onMenu_Object_ShowCertificateDetails --step 'QViewCertificateDialog: press verifyButton' \
  --step 'QMessageDialog: press okButton' --step 'QViewCertificateDialog: press cancelButton' > log 2>&1 ||
  { echo "shot.sh ended with $?"; cat log; exit 1; }
expect() {
  grep -qxF "$1" s/dump.txt || { echo "missing in dump: $1"; fail=1; }
}
row() {
  grep -qE "^ROW"$'\t'"$1"$'\t'"$2"$'\t'"[0-9.]+"$'\t'"$3\$" s/dump.txt || { echo "missing row: $*"; fail=1; }
}
expect $'TURN\t1\tQViewCertificateDialog\t800x600'
row 1 generalInformationTreeWidget $'Version:\tV3'
row 1 generalInformationTreeWidget $'Serial Number:\t07'
row 1 generalInformationTreeWidget $'Owner Information\tCN=Road User, O=Road'
row 1 generalInformationTreeWidget $'Common Name\tRoad User'
row 1 generalInformationTreeWidget $'Usage\tDigital Signature'
row 1 generalInformationTreeWidget "SHA1 Fingerprint:"$'\t'"$fingerprint"
row 1 generalInformationTreeWidget $'Status:\tThe certificate will expire in (20|19) days'
row 1 rootCertficatesTreeWidget $'Road CA\tRoad CA\t[0-9-]+ [0-9:]+\tFake Token'
expect $'WIDGET\t1\trootCertficatesLabel\tlabel\tshown\tenabled\tCertification Path'
expect $'TURN\t2\tQMessageDialog\t800x600'
# Verify waits under the overlay; the user's certificate names no OCSP responder, so the
# good chain is not called good: its revocation was not asked.
expect $'WAIT\tVerifying the certificate...'
expect $'BOX\t2\terror\tThe certificate chain verifies up to a trust anchor of the system or of the configuration, and no OCSP responder was asked: no certificate of the chain names one, so revocation was not checked and the certificate is not shown as good (0x3012).'
expect $'RESULT\tQMessageDialog\t1'
expect $'TURN\t3\tQViewCertificateDialog\t800x600'
expect $'RESULT\tQViewCertificateDialog\t0'
grep -q $'^END\tonMenu_Object_ShowCertificateDetails\t' s/dump.txt || { echo "no END line"; fail=1; }
for png in s/dialog-1-QViewCertificateDialog.png s/dialog-2-QMessageDialog.png s/dialog-3-QViewCertificateDialog.png; do
  size=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$size" = 800x600 ] || { echo "$png is $size"; fail=1; }
done
[ "$fail" = 0 ] || cat s/dump.txt
exit "$fail"
