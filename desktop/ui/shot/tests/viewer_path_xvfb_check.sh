#!/usr/bin/env bash
# The certificate viewer of a user whose path has three links of long CA names, the links on two
# tokens with long labels, through scripts/shot.sh --check at QT_SCALE_FACTOR 1, 1.5 and 2: no
# text cut (the title and Verify, Save to File and Close whole, the path scrolled where the dialog
# has no more room) and every link in the path view. The pictures stay in
# BUILD/viewer-path-pictures-xS.
set -uo pipefail
src=$1
build=$2
fake=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Common names as long as they may be (64 characters).
names=('Morvane Qualified Root Certification Authority for Signatures G3'
  'Morvane Qualified Intermediate Certification Authority QES A3'
  'Morvane Qualified Issuing Certification Authority AdES Seals A4')
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -keyout ca0.key -out ca0.pem \
  -subj "/CN=${names[0]}/O=Morvane Trust Services Limited/C=PT" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2> /dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
for i in 1 2; do
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "ca$i.key" -out "ca$i.csr" \
    -subj "/CN=${names[$i]}/O=Morvane Trust Services Limited/C=PT" 2> /dev/null
  openssl x509 -req -in "ca$i.csr" -CA "ca$((i - 1)).pem" -CAkey "ca$((i - 1)).key" -set_serial "$((i + 1))" \
    -days 3000 -extfile ca.ext -out "ca$i.pem" 2> /dev/null
done
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout user.key -out user.csr 2> /dev/null \
  -subj '/CN=Ana Maria Souza Pereira Cavalcanti/OU=Certificates for Qualified Signatures/O=Morvane Trust Services Limited/C=PT'
printf 'keyUsage=digitalSignature,nonRepudiation\n' > user.ext
openssl x509 -req -in user.csr -CA ca2.pem -CAkey ca2.key -set_serial 77 -days 400 -extfile user.ext \
  -out user.pem 2> /dev/null
label='Maria Eduarda Albuquerque QES A3'
other='Morvane Qualified Seal Token A4'
export FAKEP11_SLOTS="0x1:present:$label;0x2:present:$other"
export FAKEP11_CERTS="0x1:$work/ca0.pem;0x1:$work/ca1.pem;0x2:$work/ca2.pem;0x2:$work/user.pem"
export ZEDKA_BUILD=$build
fail=0
for scale in 1 1.5 2; do
  pictures=$build/viewer-path-pictures-x$scale
  rm -rf "$pictures"
  screen=$(awk -v s="$scale" 'BEGIN { printf "%dx%d", 1920 * s, 1080 * s }')
  QT_SCALE_FACTOR=$scale ZEDKA_SHOT_SCREEN=$screen timeout 100 "$src/scripts/shot.sh" "$pictures" --lib "$fake" \
    --check --dialog QViewCertificateDialog --arg "$work/user.pem" > "x$scale.log" 2>&1
  code=$?
  lines=$(grep -E $'^(CUT|CONTRAST)\t' "$pictures/dump.txt" 2> /dev/null)
  if [ "$code" != 0 ] || [ -n "$lines" ]; then
    echo "x$scale: zedka-shot --check ended with $code"
    [ -n "$lines" ] && echo "$lines"
    [ "$code" != 0 ] && [ -z "$lines" ] && tail -5 "x$scale.log"
    fail=1
  fi
  links=$(grep -cE $'^ROW\t1\trootCertficatesTreeWidget\t' "$pictures/dump.txt" 2> /dev/null)
  [ "$links" = 3 ] || { echo "x$scale: $links links in the path"; fail=1; }
  grep -qE $'^TURN\t1\tQViewCertificateDialog\t800x600$' "$pictures/dump.txt" ||
    { echo "x$scale: the viewer was not shown at 800x600"; grep -E $'^TURN\t' "$pictures/dump.txt"; fail=1; }
done
exit "$fail"
