#!/usr/bin/env bash
# Every dialog of zedka-shot's --dialog table and every main-window page, on a virtual display
# with the theme's own fonts, over rows as long as they come (two tokens whose 32-character labels
# differ in their last character, full certificate names, 4096-bit keys), with a wait overlay and
# with the smart-card service down: zedka-shot --check finds no CUT or CONTRAST line, and each
# dialog named was shown (its class had a turn). The pictures stay in BUILD/readability-pictures.
# With a fourth argument S the whole run is at QT_SCALE_FACTOR=S on a screen S times 1920x1080,
# its pictures in BUILD/readability-pictures-xS.
set -uo pipefail
src=$1
build=$2
fake=$3
scale=${4:-}
pictures=$build/readability-pictures
if [ -n "$scale" ]; then
  pictures=$build/readability-pictures-x$scale
  export QT_SCALE_FACTOR=$scale
  export ZEDKA_SHOT_SCREEN=$(awk -v s="$scale" 'BEGIN { printf "%dx%d", 1920 * s, 1080 * s }')
fi
rm -rf "$pictures"
mkdir -p "$pictures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -keyout ca.key -out ca.pem \
  -subj '/CN=Morvane Long Root Certification Authority G2/O=Morvane Trust Services Limited/C=PT' 2> /dev/null
openssl req -new -newkey rsa:4096 -nodes -keyout user.key -out user.csr 2> /dev/null \
  -subj '/CN=Ana Maria Souza Pereira Cavalcanti/OU=Certificates for Qualified Signatures/O=Morvane Trust Services Limited/C=PT/emailAddress=ana.maria.souza@example.org'
printf 'keyUsage=digitalSignature,nonRepudiation\n' > user.ext
# Expiring soon: the list draws such rows in their warning colour.
openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -set_serial 0x5A3F9C2B7D1E4F60A8B9C0D1E2F30415 \
  -days 20 -extfile user.ext -out user.pem 2> /dev/null
# The other token's digital ID: the same holder, told apart by its token.
openssl req -new -newkey rsa:4096 -nodes -keyout user2.key -out user2.csr 2> /dev/null \
  -subj '/CN=Ana Maria Souza Pereira Cavalcanti/OU=Certificates for Advanced Signatures/O=Morvane Trust Services Limited/C=PT/emailAddress=ana.maria.souza@example.org'
openssl x509 -req -in user2.csr -CA ca.pem -CAkey ca.key -set_serial 0x5A3F9C2B7D1E4F60A8B9C0D1E2F30416 \
  -days 400 -extfile user.ext -out user2.pem 2> /dev/null
# An attribute certificate whose holder is given as its base certificate (issuer and serial).
"$build/bin/zedka-certcheck" make-ac --issuer ca.pem ca.key --holder user.pem --serial 7 ac.pem > /dev/null
sed '1d;$d' ac.pem | base64 -d > ac.der
label='Maria Eduarda Albuquerque QES A3'
other='Maria Eduarda Albuquerque QES A4'
export FAKEP11_SLOTS="0x1:present:$label;0x2:present:$other" FAKEP11_KEYS="0x1:45:$label;0x2:45:$other"
export FAKEP11_CERTS="0x1:$work/ca.pem;0x1:$work/user.pem;0x2:$work/user2.pem" FAKEP11_PINS="0x1:3:300;0x2:3:300"
export ZEDKA_BUILD=$build ZEDKA_SMARTCARD_SERVICE=running
atr='3B DC 18 FF 81 91 FE 1F C3 80 73 C8 21 13 66 01 06 11 59 00 01 28'
fail=0
shot() {
  local name=$1
  shift
  timeout 100 "$src/scripts/shot.sh" "$pictures/$name" --lib "$fake" --check "$@" > "$name.log" 2>&1
  local code=$?
  local lines
  lines=$(grep -E $'^(CUT|CONTRAST)\t' "$pictures/$name/dump.txt" 2> /dev/null)
  if [ "$code" != 0 ] || [ -n "$lines" ]; then
    echo "$name: zedka-shot --check ended with $code"
    [ -n "$lines" ] && echo "$lines"
    [ "$code" != 0 ] && [ -z "$lines" ] && tail -5 "$name.log"
    fail=1
  fi
  # Each dialog named was shown: its own class had a turn, not only a box about it.
  if [ -n "$shown" ] && ! grep -qE "^TURN"$'\t'"[0-9]+"$'\t'"$shown"$'\t' "$pictures/$name/dump.txt" 2> /dev/null; then
    echo "$name: $shown was not shown"
    grep -E $'^(TURN|BOX)\t' "$pictures/$name/dump.txt" 2> /dev/null
    fail=1
  fi
  shown=
}
# The class the next run must show: the --dialog class unless set.
dialog() {
  shown=$3
  shot "$@"
}
shown=
shot pages --pages tokens,objects,acerts,ids,prefs,vendor,about
for kind in 0 1 2; do
  dialog QMessageDialog$kind --dialog QMessageDialog --arg 'The token could not be read: it was taken out of the reader while the certificates were being written.' --arg $kind
done
dialog QInstallFirefoxDialog --dialog QInstallFirefoxDialog
dialog QShowTokenInfoDialog --dialog QShowTokenInfoDialog --arg 0x1
dialog QVersionInfoDialog --dialog QVersionInfoDialog
dialog QLoginDialog --dialog QLoginDialog --token 0x1
dialog QViewCertificateDialog --dialog QViewCertificateDialog --arg "$work/user.pem"
dialog QViewAttrCertificateDialog --dialog QViewAttrCertificateDialog --arg "$work/ac.der"
dialog QCheckCertificatesDialog --dialog QCheckCertificatesDialog --arg 0
dialog QueryUnknownMessage --dialog QueryUnknownMessage --arg "$atr"
dialog QueryUnknown --dialog QueryUnknown --arg "$atr"
for type in 0 1 2; do
  dialog QInitTokenDialog$type --dialog QInitTokenDialog --token 0x1 --arg $type --arg 0 \
    --step "QInitTokenDialog: type labelEdit=$label" --step 'QInitTokenDialog: press cancelButton'
done
dialog PutOnlyData --dialog PutOnlyData --arg 'Morvane Java Card 3.0'
dialog QDefineEmail --dialog QDefineEmail --arg ana.maria.souza.pereira.cavalcanti@example-organisation.org \
  --arg 'Qualified Signature A3'
dialog QDefinePassphrase --dialog QDefinePassphrase --arg 'Qualified Signature A3'
dialog SelectFolderST --dialog SelectFolderST --arg Ana_Maria_Souza_Pereira_Cavalcanti_7.p12
dialog CertificatePassword --dialog CertificatePassword
dialog QImportP12FileDialog --dialog QImportP12FileDialog
dialog AttributeCertificateDialog --dialog AttributeCertificateDialog
dialog SelfEnrollment --dialog SelfEnrollment
dialog ShowPersonalDataDialog0 --dialog ShowPersonalDataDialog --arg 0 \
  --arg 'Full name=Ana Maria Souza Pereira Cavalcanti de Albuquerque e Mello|Address=Rua Doutor Antonio Bernardino de Almeida 431, 4200-072 Porto, Portugal, second floor, left|Email=ana.maria.souza@example.org'
dialog ShowPersonalDataDialog1 --dialog ShowPersonalDataDialog --arg 1 \
  --arg 'Full name=Ana Maria Souza Pereira Cavalcanti|~Terms=I declare that the data above are true and I accept the terms of the qualified signature service of Morvane Trust Services Limited, including its certification practice statement and the conditions of use of the qualified certificate issued to me.'
dialog QSelectTokenDialog --dialog QSelectTokenDialog
dialog QImportDigitalIDDialog --dialog QImportDigitalIDDialog --token 0x1
dialog QImportCertificateDialog --dialog QImportCertificateDialog --token 0x1
dialog ConfigureProxyDialog --dialog ConfigureProxyDialog
dialog QAuthTimeOut --dialog QAuthTimeOut --token 0x1
shown=QManageLoginDialog shot QManageLoginDialog --token 0x1 --act onMenu_Token_ManagePINPUK
# A wait overlay: the label edited after the login.
shown=QEditLabelDialog shot wait --token 0x1 --show objects --select Certificate --act onMenu_Object_EditLabel \
  --step 'QLoginDialog: type PINEdit=1234; press okButton' \
  --step 'QEditLabelDialog: clear labelEdit; type labelEdit=Root CA; press okButton'
if ! grep -q $'^WAIT\tThe label is being edited.' "$pictures/wait/dump.txt" || [ ! -s "$pictures/wait/wait-1.png" ]; then
  echo "wait: no wait overlay pictured"
  fail=1
fi
# The smart-card service down: no token, and the status line says why.
FAKEP11_SLOTS= ZEDKA_SMARTCARD_SERVICE=stopped shot pcscd-down --pages tokens
if ! grep -q $'^STATUS\tshown\tThe smart-card service (pcscd) is not running' "$pictures/pcscd-down/dump.txt"; then
  echo "pcscd-down: no status line"
  fail=1
fi
exit "$fail"
