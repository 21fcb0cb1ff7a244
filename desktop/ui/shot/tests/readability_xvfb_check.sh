#!/usr/bin/env bash
# Every dialog of zedka-shot's --dialog table and every main-window page, on a virtual display
# with the theme's own fonts, over rows as long as they come (a 32-character token and key label,
# full certificate names, 2048-bit keys): zedka-shot --check finds no CUT or CONTRAST line.
# The pictures stay in BUILD/readability-pictures.
set -uo pipefail
src=$1
build=$2
fake=$3
pictures=$build/readability-pictures
rm -rf "$pictures"
mkdir -p "$pictures"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -keyout ca.key -out ca.pem \
  -subj '/CN=Morvane Long Root Certification Authority G2/O=Morvane Trust Services Limited/C=PT' 2> /dev/null
openssl req -new -newkey rsa:2048 -nodes -keyout user.key -out user.csr 2> /dev/null \
  -subj '/CN=Ana Maria Souza Pereira Cavalcanti/OU=Certificates for Qualified Signatures/O=Morvane Trust Services Limited/C=PT/emailAddress=ana.maria.souza@example.org'
printf 'keyUsage=digitalSignature,nonRepudiation\n' > user.ext
# Expiring soon: the list draws such rows in their warning colour.
openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -set_serial 0x5A3F9C2B7D1E4F60A8B9C0D1E2F30415 \
  -days 20 -extfile user.ext -out user.pem 2> /dev/null
label='Abcdefghijklmnopqrstuvwxyz012345'
export FAKEP11_SLOTS="0x1:present:$label" FAKEP11_KEYS="0x1:45:$label"
export FAKEP11_CERTS="0x1:$work/ca.pem;0x1:$work/user.pem" ZEDKA_BUILD=$build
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
  # Each dialog had its turn, each page its picture.
  if [ "$name" != pages ] && ! grep -q $'^TURN\t1\t' "$pictures/$name/dump.txt" 2> /dev/null; then
    echo "$name: no turn"
    fail=1
  fi
}
shot pages --pages tokens,objects,acerts,ids,prefs,vendor,about
for kind in 0 1 2; do
  shot QMessageDialog$kind --dialog QMessageDialog --arg 'The token could not be read: it was taken out of the reader while the certificates were being written.' --arg $kind
done
shot QInstallFirefoxDialog --dialog QInstallFirefoxDialog
shot QShowTokenInfoDialog --dialog QShowTokenInfoDialog --arg 0x1
shot QVersionInfoDialog --dialog QVersionInfoDialog
shot QLoginDialog --dialog QLoginDialog --token 0x1
shot QViewCertificateDialog --dialog QViewCertificateDialog --arg "$work/user.pem"
shot QCheckCertificatesDialog --dialog QCheckCertificatesDialog --arg 0
shot QueryUnknownMessage --dialog QueryUnknownMessage --arg "$atr"
shot QueryUnknown --dialog QueryUnknown --arg "$atr"
for type in 0 1 2; do
  shot QInitTokenDialog$type --dialog QInitTokenDialog --token 0x1 --arg $type --arg 0 \
    --step "QInitTokenDialog: type labelEdit=$label" --step 'QInitTokenDialog: press cancelButton'
done
shot PutOnlyData --dialog PutOnlyData --arg 'Morvane Java Card 3.0'
shot QDefineEmail --dialog QDefineEmail --arg ana.maria.souza@example.org --arg 'Qualified Signature A3'
shot QDefinePassphrase --dialog QDefinePassphrase --arg 'Qualified Signature A3'
shot SelectFolderST --dialog SelectFolderST --arg Ana_Maria_Souza_Pereira_Cavalcanti_7.p12
shot CertificatePassword --dialog CertificatePassword
shot QImportP12FileDialog --dialog QImportP12FileDialog
shot AttributeCertificateDialog --dialog AttributeCertificateDialog
shot SelfEnrollment --dialog SelfEnrollment
shot ShowPersonalDataDialog0 --dialog ShowPersonalDataDialog --arg 0 \
  --arg 'Full name=Ana Maria Souza Pereira Cavalcanti|Email=ana.maria.souza@example.org'
shot ShowPersonalDataDialog1 --dialog ShowPersonalDataDialog --arg 1 \
  --arg 'Full name=Ana Maria Souza Pereira Cavalcanti|~Terms=Terms of the qualified signature service'
shot QSelectTokenDialog --dialog QSelectTokenDialog
shot QImportDigitalIDDialog --dialog QImportDigitalIDDialog --token 0x1
shot QImportCertificateDialog --dialog QImportCertificateDialog --token 0x1
shot ConfigureProxyDialog --dialog ConfigureProxyDialog
shot QAuthTimeOut --dialog QAuthTimeOut --token 0x1
exit "$fail"
