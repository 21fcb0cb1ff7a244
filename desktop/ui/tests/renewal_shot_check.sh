#!/usr/bin/env bash
# The renewal as a new user meets it, through scripts/shot.sh against the test enrolment
# server, and the term signature the server received, read back with openssl.
#   renewal_shot_check.sh token SRC BUILD        the Java Card v2 demo token in reader 0 (put in
#                                                by the caller): its digital ID is not the order's
#                                                holder, so the server refuses the term
#   renewal_shot_check.sh p12 SRC BUILD FAKEP11  the server's PKCS#12 digital ID of Bruno Lima
#                                                renewed into a new PKCS#12 file
# No password typed here may reach a dump, the program's output or its log.
set -euo pipefail
mode=$1
src=$2
build=$3
work=$(mktemp -d)
export DUNVALE_BUILD_DIR=$build ZEDKA_BUILD=$build
cd "$work"
trap '"$src/tools/enrolserver/enrolserver.sh" --dir "$work/e" down > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
ENROLSERVER_UP_TIMEOUT=60 "$src/tools/enrolserver/enrolserver.sh" --dir e up > /dev/null
url=$(cat e/url)
fail=0

shot() { # shot NAME SCRIPT [zedka-shot options]: the renewal button; its dump is NAME/dump.txt
  local name=$1 script=$2
  shift 2
  printf '%s' "$script" |
    timeout 200 "$src/scripts/shot.sh" "$name" --act on_renewalRadioButton_clicked \
      --set "PREFIXES_TEVRA/12_CERT=$url" --log "$work/$name.zedka.log" --script - "$@" > "$name.out" 2>&1 ||
    { echo "$name: shot.sh ended with $?"; cat "$name.out"; fail=1; }
}
expect() {
  grep -qxF "$2" "$1/dump.txt" || { echo "$1: missing in dump: $2"; fail=1; }
}
secret() { # secret TEXT NAME: neither TEXT nor its Base64 is in what the run left
  if grep -qF -e "$1" -e "$(printf %s "$1" | base64)" "$2/dump.txt" "$2.out" "$work/$2.zedka.log"; then
    echo "$2: a secret shows in its output"
    fail=1
  fi
}
request() { # request ACTION: the recorded request of that action
  ls e/requests/*-"$1".xml 2> /dev/null | grep -v -- -reply | tail -n 1
}
field() { # field FILE NAME: the text of the element NAME
  sed -n "s|.*<$2>\([^<]*\)</$2>.*|\1|p" "$1"
}

if [ "$mode" = token ]; then
  shot refused $'SelfEnrollment: type reqId=12-3456-7896; type password=demo123; press okButton
QSelectTokenDialog: press okButton
QLoginDialog: type PINEdit=1234; press okButton
QSelectDigitalIDDialog: pick digitalIDsComboBox=Dunvale Test Certificate; press okButton
QDefinePassphrase: type newPassword=renew42; type confirmPassword=renew42; press okButton
ShowPersonalDataDialog: press okButton
QMessageDialog: press okButton
' --token 0xcd01
  grep -q $'^BOX\t.*The signature does not match with the certificate you are trying to renew.' refused/dump.txt ||
    { echo "refused: no box of the refused term"; fail=1; }
  expect refused $'RUNS\t0'
  expect refused $'WIDGET\t6\tdialogTitle\tlabel\tshown\tenabled\tRenewal Request'
  expect refused $'WIDGET\t6\tokButton\tbutton\tshown\tenabled\tSign'
  [ -z "$(request AssociateKeyPair)" ] || { echo "refused: a key pair was made"; fail=1; }
  # The term signature as the server got it: made on the token, over the term as sent.
  term=$(request ValidateSignatureTerm)
  [ -n "$term" ] || { echo "refused: no ValidateSignatureTerm"; fail=1; }
  if [ -n "$term" ]; then
    field "$term" signature | base64 -d > term.cms
    openssl cms -verify -noverify -binary -inform DER -in term.cms -out term.txt 2> verify.out ||
      { echo "refused: openssl cms -verify refused the signature"; cat verify.out; fail=1; }
    data=$(ls e/requests/*-GetRequestData-reply.xml | tail -n 1)
    sed -n 's|.*<docToSign>\([^<]*\)</docToSign>.*|\1|p' "$data" | tr -d '\n' > doc.txt
    cmp -s term.txt doc.txt || { echo "refused: the signed content is not the docToSign text"; fail=1; }
    openssl asn1parse -inform DER -in term.cms > term.asn1
    order=$(grep -oE 'contentType|messageDigest|id-smime-aa-signingCertificateV2|id-smime-aa-ets-sigPolicyId|signingTime' term.asn1 | paste -sd,)
    [ "$order" = "contentType,messageDigest,id-smime-aa-signingCertificateV2,id-smime-aa-signingCertificateV2,id-smime-aa-ets-sigPolicyId" ] ||
      { echo "refused: signed attributes $order"; fail=1; }
    grep -q '2.16.76.1.7.1.1.2.1' term.asn1 || { echo "refused: no AD-RB policy"; fail=1; }
    grep -q 'PA_AD_RB_v2_1.der' term.asn1 || { echo "refused: no policy address"; fail=1; }
  fi
  secret demo123 refused
  secret renew42 refused
elif [ "$mode" = p12 ]; then
  fake=$4
  export FAKEP11_SLOTS="0x1:present:Fake Token"
  mkdir out out2
  # The folder dialog refuses a folder that holds the name already.
  printf taken > out/Bruno_Lima.p12
  shot p12 "SelfEnrollment: type reqId=12-3456-7893; type password=demo123; press okButton
QImportP12FileDialog: choose fileButton=$work/e/renewal.p12; type passwordEdit=renew-1234; press okButton
QDefineEmail: type newEmail=bruno.lima@example.net; press okButton
QDefinePassphrase: type newPassword=renew42; type confirmPassword=renew42; press okButton
ShowPersonalDataDialog: press okButton
QMessageDialog: press okButton
SelectFolderST: choose fileButton=$work/out; type newPassword=p12pass9; type confirmPassword=p12pass9; press okButton
QMessageDialog: press okButton
SelectFolderST: choose fileButton=$work/out2; press okButton
" --lib "$fake"
  expect p12 $'RUNS\t0'
  [ "$(cat out/Bruno_Lima.p12)" = taken ] || { echo "p12: the taken name was written over"; fail=1; }
  [ "$(stat -c %a out2/Bruno_Lima.p12 2> /dev/null)" = 600 ] || { echo "p12: no owner-only out2/Bruno_Lima.p12"; fail=1; }
  openssl pkcs12 -in out2/Bruno_Lima.p12 -passin pass:p12pass9 -nokeys -clcerts -out new.pem 2> /dev/null ||
    { echo "p12: the new file does not open"; fail=1; }
  openssl verify -CAfile e/ca.pem new.pem > /dev/null || { echo "p12: the new certificate is not the server CA's"; fail=1; }
  [ "$(field "$(request DefinePasswordAndEmail)" email | base64 -d)" = bruno.lima@example.net ] ||
    { echo "p12: DefinePasswordAndEmail did not carry the new e-mail"; fail=1; }
  for text in demo123 renew42 renew-1234 p12pass9; do secret "$text" p12; done
else
  echo "unknown mode $mode"
  exit 2
fi

[ "$fail" = 0 ] || for d in */; do [ -f "$d/dump.txt" ] && { echo "== $d"; cat "$d/dump.txt"; }; done
exit "$fail"
