#!/usr/bin/env bash
# The renewal as a new user meets it, through scripts/shot.sh against the test enrolment
# server, and the term signature the server received, read back with openssl.
#   renewal_shot_check.sh token SRC BUILD        the Java Card v2 demo token in reader 0 (put in
#                                                by the caller): its digital ID is not the order's
#                                                holder, so the server refuses the term
#   renewal_shot_check.sh token-chain SRC BUILD  the same token after its hardware self-enrolment
#                                                (sehardware_bench_check.sh): Ana Souza's digital ID
#                                                renewed on the token, then the refused term
#   renewal_shot_check.sh p12 SRC BUILD FAKEP11  the server's PKCS#12 digital ID of Bruno Lima
#                                                renewed into a new PKCS#12 file
#   renewal_shot_check.sh p12-chain SRC BUILD FAKEP11
#                                                the PKCS#12 file of a software self-enrolment
#                                                (softtoken_xvfb_check.sh) renewed into a new one
# No password or PIN typed here may reach a dump, the program's output or its log.
set -euo pipefail
mode=$1
src=$2
build=$3
export DUNVALE_BUILD_DIR=$build ZEDKA_BUILD=$build
. "$src/desktop/ui/shot/tests/enrol_work.sh"
module=$build/lib/libdunvalep11.so.3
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
leaks() { # leaks TEXT FILE...: TEXT or its Base64 in a file (1234: the PIN, also as a word or hex bytes)
  local text=$1
  shift
  if [ "$text" = 1234 ]; then
    grep -qiE -e '\b1234\b' -e 'MTIzNA' -e '31 ?32 ?33 ?34' "$@"
  else
    grep -qF -e "$text" -e "$(printf %s "$text" | base64)" "$@"
  fi
}
secret() { # secret TEXT NAME: neither TEXT nor its Base64 is in what the run NAME left
  if leaks "$1" "$2/dump.txt" "$2.out" "$work/$2.zedka.log"; then
    echo "$2: a secret shows in its output"
    fail=1
  fi
}
request() { # request ACTION: the last recorded request of that action
  ls e/requests/*-"$1".xml 2> /dev/null | grep -v -- -reply | tail -n 1
}
requests() { # requests ACTION: how many of that action were recorded
  ls e/requests/*-"$1".xml 2> /dev/null | grep -vc -- -reply || true
}
field() { # field FILE NAME: the text of the element NAME
  sed -n "s|.*<$2>\([^<]*\)</$2>.*|\1|p" "$1"
}
private_keys() { # the token's private keys
  pkcs11-tool --module "$module" -O --login --pin 1234 --type privkey 2> /dev/null | grep -c '^Private Key Object' || true
}
term_signature() { # term_signature NAME: the last term signature the server got, made over the term as sent
  local name=$1 term data order
  term=$(request ValidateSignatureTerm)
  [ -n "$term" ] || { echo "$name: no ValidateSignatureTerm"; fail=1; return; }
  field "$term" signature | base64 -d > "$name.cms"
  openssl cms -verify -noverify -binary -inform DER -in "$name.cms" -out "$name.txt" -signer "$name.signer.pem" \
    2> "$name.verify" || { echo "$name: openssl cms -verify refused the signature"; cat "$name.verify"; fail=1; }
  data=$(ls e/requests/*-GetRequestData-reply.xml | tail -n 1)
  sed -n 's|.*<docToSign>\([^<]*\)</docToSign>.*|\1|p' "$data" | tr -d '\n' > "$name.doc"
  [ -s "$name.doc" ] || { echo "$name: the order has no docToSign text"; fail=1; }
  cmp -s "$name.txt" "$name.doc" || { echo "$name: the signed content is not the docToSign text"; fail=1; }
  openssl asn1parse -inform DER -in "$name.cms" > "$name.asn1"
  order=$(grep -oE 'contentType|messageDigest|id-smime-aa-signingCertificateV2|id-smime-aa-ets-sigPolicyId|signingTime' "$name.asn1" | paste -sd,)
  [ "$order" = "contentType,messageDigest,id-smime-aa-signingCertificateV2,id-smime-aa-signingCertificateV2,id-smime-aa-ets-sigPolicyId" ] ||
    { echo "$name: signed attributes $order"; fail=1; }
  grep -q '2.16.76.1.7.1.1.2.1' "$name.asn1" || { echo "$name: no AD-RB policy"; fail=1; }
  grep -q 'PA_AD_RB_v2_1.der' "$name.asn1" || { echo "$name: no policy address"; fail=1; }
}
refused_road() { # refused_road [zedka-shot options]: the demo token's digital ID for Ana Souza's order
  local keys associations
  keys=$(private_keys)
  associations=$(requests AssociateKeyPair)
  shot refused $'SelfEnrollment: type reqId=12-3456-7896; type password=demo123; press okButton
QSelectTokenDialog: press okButton
QLoginDialog: type PINEdit=1234; press okButton
QSelectDigitalIDDialog: pick digitalIDsComboBox=Dunvale Test Certificate; press okButton
QDefinePassphrase: type newPassword=renew42; type confirmPassword=renew42; press okButton
ShowPersonalDataDialog: press okButton
QMessageDialog: press okButton
' "$@"
  grep -q $'^BOX\t.*The signature does not match with the certificate you are trying to renew.' refused/dump.txt ||
    { echo "refused: no box of the refused term"; fail=1; }
  expect refused $'RUNS\t0'
  expect refused $'WIDGET\t6\tdialogTitle\tlabel\tshown\tenabled\tRenewal Request'
  expect refused $'WIDGET\t6\tokButton\tbutton\tshown\tenabled\tSign'
  [ "$(requests AssociateKeyPair)" = "$associations" ] || { echo "refused: a key pair was asked for"; fail=1; }
  [ "$(private_keys)" = "$keys" ] || { echo "refused: the token's private keys went from $keys to $(private_keys)"; fail=1; }
  term_signature refused
  pkcs11-tool --module "$module" --read-object --type cert --label 'Dunvale Test Certificate' -o demo.der > /dev/null 2>&1
  cmp -s <(openssl x509 -in refused.signer.pem -outform DER) demo.der ||
    { echo "refused: the term was not signed by the demo certificate"; fail=1; }
  for text in demo123 renew42 1234; do secret "$text" refused; done
}
p12_road() { # p12_road FILE PASSWORD: Bruno Lima's PKCS#12 digital ID renewed into out2/
  local before=
  [ -e out/Bruno_Lima.p12 ] && before=$(sha256sum out/Bruno_Lima.p12)
  shot p12 "SelfEnrollment: type reqId=12-3456-7893; type password=demo123; press okButton
QImportP12FileDialog: choose fileButton=$1; type passwordEdit=$2; press okButton
QDefineEmail: type newEmail=bruno.lima@example.net; press okButton
QDefinePassphrase: type newPassword=renew42; type confirmPassword=renew42; press okButton
ShowPersonalDataDialog: press okButton
QMessageDialog: press okButton
SelectFolderST: choose fileButton=$work/out; type newPassword=p12pass8; type confirmPassword=p12pass8; press okButton
QMessageDialog: press okButton
SelectFolderST: choose fileButton=$work/out2; press okButton
" --lib "$fake"
  expect p12 $'RUNS\t0'
  rows=$(grep $'^ROW\t5\t' p12/dump.txt | cut -f5 | paste -sd,)
  [ "$rows" = Term,Date ] || { echo "p12: the personal data rows $rows"; fail=1; }
  expect p12 $'BOX\t6\tquestion\tStart issuing process?'
  expect p12 $'BOX\t8\terror\tThe chosen folder already contains a file with the chosen name.'
  [ -z "$before" ] || [ "$(sha256sum out/Bruno_Lima.p12)" = "$before" ] || { echo "p12: the taken name was written over"; fail=1; }
  [ "$(stat -c %a out2/Bruno_Lima.p12 2> /dev/null)" = 600 ] || { echo "p12: no owner-only out2/Bruno_Lima.p12"; fail=1; }
  openssl pkcs12 -in out2/Bruno_Lima.p12 -passin pass:p12pass8 -nokeys -clcerts -out new.pem 2> /dev/null ||
    { echo "p12: the new file does not open"; fail=1; }
  openssl verify -CAfile e/ca.pem new.pem > /dev/null || { echo "p12: the new certificate is not the server CA's"; fail=1; }
  [ "$(field "$(request DefinePasswordAndEmail)" email | base64 -d)" = bruno.lima@example.net ] ||
    { echo "p12: DefinePasswordAndEmail did not carry the new e-mail"; fail=1; }
  for text in demo123 renew42 "$2" p12pass8; do secret "$text" p12; done
}
cert_ids() { # cert_ids CN: the IDs of the token's certificates of that common name
  pkcs11-tool --module "$module" -O --type cert 2> /dev/null |
    awk -v cn="CN=$1" '/^Certificate Object/ { found = 0 } index($0, cn) { found = 1 } found && $1 == "ID:" { print $2; found = 0 }' || true
}

case $mode in
token)
  refused_road --token 0xcd01
  ;;
token-chain)
  ENROL_WORK=$work "$src/desktop/ui/shot/tests/sehardware_bench_check.sh" "$src" "$build" ||
    { echo "the hardware self-enrolment failed"; exit 1; }
  for text in demo123 1234; do
    if leaks "$text" s/dump.txt shot.out z.log; then echo "the self-enrolment shows a secret"; fail=1; fi
  done
  first=$(cert_ids 'Ana Souza:7')
  [ "$(wc -w <<< "$first")" = 1 ] || { echo "the self-enrolment left the certificates '$first'"; exit 1; }
  pkcs11-tool --module "$module" --read-object --type cert --id "$first" -o first.der > /dev/null 2>&1
  # Exactly the steps a new user takes after the self-enrolment.
  shot renewed $'SelfEnrollment: type reqId=12-3456-7892; type password=demo123; press okButton
QSelectTokenDialog: press okButton
QLoginDialog: type PINEdit=1234; press okButton
QSelectDigitalIDDialog: pick digitalIDsComboBox=Ana Souza:7; press okButton
QDefinePassphrase: type newPassword=renew42; type confirmPassword=renew42; press okButton
ShowPersonalDataDialog: press okButton
'
  turns=$(ls renewed | grep '^dialog-' | paste -sd, || true)
  [ "$turns" = dialog-1-SelfEnrollment.png,dialog-2-QSelectTokenDialog.png,dialog-3-QLoginDialog.png,dialog-4-QSelectDigitalIDDialog.png,dialog-5-QDefinePassphrase.png,dialog-6-ShowPersonalDataDialog.png ] ||
    { echo "renewed: turns $turns"; fail=1; }
  expect renewed $'WIDGET\t6\tdialogTitle\tlabel\tshown\tenabled\tRenewal Request'
  expect renewed $'WIDGET\t6\tokButton\tbutton\tshown\tenabled\tSign'
  rows=$(grep $'^ROW\t6\t' renewed/dump.txt | cut -f5 | paste -sd,)
  [ "$rows" = Term,Date ] || { echo "renewed: the personal data rows $rows"; fail=1; }
  expect renewed $'STATUSLOG\tYour certificate was imported successfully'
  expect renewed $'RUNS\t0'
  if grep -q $'^BOX\t' renewed/dump.txt; then echo "renewed: a box: $(grep $'^BOX\t' renewed/dump.txt)"; fail=1; fi
  # The term: signed with the digital ID the self-enrolment put on the token.
  term_signature renewed
  cmp -s <(openssl x509 -in renewed.signer.pem -outform DER) first.der ||
    { echo "renewed: the term's signer is not the first Ana Souza:7 certificate"; fail=1; }
  # The new certificate beside the first, under an ID of its own, with its key pair.
  second=$(cert_ids 'Ana Souza:7' | grep -vxF "$first" || true)
  [ "$(wc -w <<< "$second")" = 1 ] || { echo "renewed: new Ana Souza:7 certificates '$second'"; fail=1; }
  if [ "$(wc -w <<< "$second")" = 1 ]; then
    pkcs11-tool --module "$module" --read-object --type cert --id "$second" -o second.der > /dev/null 2>&1
    openssl x509 -inform DER -in second.der -out second.pem
    openssl verify -CAfile e/ca.pem second.pem > verify.out 2>&1 || { echo "renewed: openssl verify: $(cat verify.out)"; fail=1; }
    key_pair_of "$second" second.pem || fail=1
  fi
  for text in demo123 renew42 1234; do secret "$text" renewed; done
  refused_road
  ;;
p12)
  fake=$4
  export FAKEP11_SLOTS="0x1:present:Fake Token"
  mkdir out out2
  # The folder dialog refuses a folder that holds the name already.
  printf taken > out/Bruno_Lima.p12
  p12_road "$work/e/renewal.p12" renew-1234
  ;;
p12-chain)
  fake=$4
  export FAKEP11_SLOTS="0x1:present:Fake Token"
  ENROL_WORK=$work "$src/desktop/ui/shot/tests/softtoken_xvfb_check.sh" "$src" "$build" "$fake" ||
    { echo "the software self-enrolment failed"; exit 1; }
  for text in demo123 p12pass9; do
    if leaks "$text" s/dump.txt s.out z.log; then echo "the self-enrolment shows a secret"; fail=1; fi
  done
  mkdir out2
  # Its file in out/ takes the name there: the renewal's goes to out2/.
  p12_road "$work/out/Bruno_Lima.p12" p12pass9
  old=$(openssl pkcs12 -in out/Bruno_Lima.p12 -passin pass:p12pass9 -nocerts -nodes 2> /dev/null | openssl rsa -noout -modulus)
  new=$(openssl pkcs12 -in out2/Bruno_Lima.p12 -passin pass:p12pass8 -nocerts -nodes 2> /dev/null | openssl rsa -noout -modulus)
  if [ -z "$new" ] || [ "$new" = "$old" ]; then echo "p12: the renewal kept the old key"; fail=1; fi
  [ "$new" = "$(openssl x509 -in new.pem -noout -modulus)" ] || { echo "p12: the new key is not the new certificate's"; fail=1; }
  ;;
*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac

[ "$fail" = 0 ] || for d in */; do [ -f "$d/dump.txt" ] && { echo "== $d"; cat "$d/dump.txt"; }; done
exit "$fail"
