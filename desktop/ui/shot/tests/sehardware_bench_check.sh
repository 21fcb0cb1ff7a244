#!/usr/bin/env bash
# The hardware self-enrolment as a new user tries it: the Java Card v2 demo token in
# reader 0 (put in by the caller), the test enrolment server up, zedka-shot pressing the
# self-enrolment button through scripts/shot.sh on a virtual display; then the token read
# with pkcs11-tool, the new certificate checked with openssl, a signature of its key
# verified, and the server's record of the requests read.
#   sehardware_bench_check.sh SRC BUILD
set -euo pipefail
src=$1
build=$2
export ZEDKA_BUILD=$build DUNVALE_BUILD_DIR=$build DEBUG_KELMO_DEV=1
. "$src/desktop/ui/shot/tests/enrol_work.sh"
module=$build/lib/libdunvalep11.so.3
fail=0
complain() {
  echo "$*"
  fail=1
}

self_enrol s 'CertificatePassword: type lineEdit=demo123; press okButton' ||
  complain "shot.sh ended with $?: $(cat s.out)"

turns=$(ls s | grep '^dialog-' | paste -sd, || true)
[ "$turns" = dialog-1-SelfEnrollment.png,dialog-2-ShowPersonalDataDialog.png,dialog-3-QLoginDialog.png,dialog-4-CertificatePassword.png ] ||
  complain "turns: $turns"
if grep -q $'^BOX\t' s/dump.txt; then complain "a box: $(grep $'^BOX\t' s/dump.txt)"; fi
for line in $'WAIT\tConnection with Quandel...' $'WAIT\tVerifying if a key pair is in your token...' \
  $'STATUSLOG\tKey pair generated with success!' $'STATUSLOG\tConnection with Quandel was successful.' \
  $'STATUSLOG\tYour certificate was imported successfully' \
  $'STATUSLOG\tYour certificate chain was imported successfully' $'WAITS\t0' $'RUNS\t0'; do
  grep -qxF "$line" s/dump.txt || complain "missing in the dump: $line"
done
if grep -qF -e demo123 -e "$(printf demo123 | base64)" s.log; then complain "the password reached the log"; fi
grep -q '^\[TRACE\]' s.log || complain "no TRACE line in the log"

# The token: the demo certificate, the new one under the SHA-1 of its modulus, the CAs.
read_enrolled || fail=1
grep -q 'label: *Dunvale Test Certificate' certs.txt || complain "the demo certificate is gone"
modulus=$(openssl x509 -in ana.pem -noout -modulus | cut -d= -f2)
[ "$(printf '%s' "$modulus" | xxd -r -p | sha1sum | cut -d' ' -f1)" = "$id" ] ||
  complain "the ID $id is not the SHA-1 of the modulus"
cas_on_token || fail=1
openssl verify -CAfile e/ca.pem ana.pem > verify.out 2>&1 || complain "openssl verify: $(cat verify.out)"
key_pair_of "$id" ana.pem || fail=1

# What the server received: the token's serial, and the request it accepted.
validate=$(ls e/requests/*-ValidateToken.xml | head -n 1)
serial=$(sed -n 's:.*<tokenSerial>\([^<]*\)</tokenSerial>.*:\1:p' "$validate" | base64 -d)
[ "$serial" = 4A43320000000001 ] || complain "ValidateToken carried the serial '$serial'"
import=$(ls e/requests/*-ImportPKCS10.xml | grep -v -- -reply | head -n 1)
grep -q 'type="endUser"' "${import%.xml}-reply.xml" || complain "ImportPKCS10 was not accepted"
sed -n 's:.*<pkcs10>\([^<]*\)</pkcs10>.*:\1:p' "$import" | base64 -d > request.der
openssl req -inform DER -in request.der -verify -noout -text > request.txt 2>&1 || true
grep -q 'verify OK' request.txt || complain "the request does not verify: $(cat request.txt)"
grep -q 'Signature Algorithm: sha1WithRSAEncryption' request.txt || complain "the request is not sha1WithRSA"
grep -q 'Subject:.*CN *= *Ana Souza:7' request.txt || complain "the request's subject: $(grep Subject: request.txt)"

[ "$fail" = 0 ] || cat s/dump.txt
exit "$fail"
