#!/usr/bin/env bash
# The certificate viewer of a user whose path has three, then five links of long CA names, the links
# on two tokens with long labels, through scripts/shot.sh --check at QT_SCALE_FACTOR 1, 1.5 and 2: no
# text cut (the title and Verify, Save to File and Close whole, the general information's first rows
# whole, the path scrolled where the dialog has no more room) and every link in the path view; the
# names with spaces, then hyphenated (64 characters without a space). With each, the
# attribute-certificate viewer of an attribute certificate the last link issued, checked with
# --whole: every row of its general information whole, validity included. The pictures stay in
# BUILD/viewer-path-pictures-<names>-<links>-xS and BUILD/viewer-path-pictures-ac-<names>-<links>-xS.
set -uo pipefail
src=$1
build=$2
fake=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Common names as long as they may be (64 characters), the root first.
names=('Morvane Qualified Root Certification Authority for Signatures G3'
  'Morvane Qualified Policy Certification Authority Signatures G3'
  'Morvane Qualified Intermediate Certification Authority QES A3'
  'Morvane Qualified Regional Certification Authority QES A3 North'
  'Morvane Qualified Issuing Certification Authority AdES Seals A4')
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
printf 'keyUsage=digitalSignature,nonRepudiation\n' > user.ext
label='Maria Eduarda Albuquerque QES A3'
other='Morvane Qualified Seal Token A4'
export ZEDKA_BUILD=$build
fail=0
# shellcheck source=desktop/ui/shot/tests/scaled_shot.sh
. "$src/desktop/ui/shot/tests/scaled_shot.sh"
# check NAME [zedka-shot options]: zedka-shot --check at $scale into BUILD/viewer-path-pictures-NAME.
check() {
  pictures=$build/viewer-path-pictures-$1
  scaled_shot "$pictures" "$1" "$scale" "${@:2}"
}
for style in spaced hyphenated; do
for count in 3 5; do
  # The root, the intermediate links (all of them with five, the third and the fifth with three).
  chain=(0 2 4)
  [ "$count" = 5 ] && chain=(0 1 2 3 4)
  previous=
  certs=
  for i in "${chain[@]}"; do
    name=${names[$i]}
    [ "$style" = hyphenated ] && name=${name// /-}
    if [ -z "$previous" ]; then
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -keyout ca$i.key -out ca$i.pem \
        -subj "/CN=$name/O=Morvane Trust Services Limited/C=PT" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2> /dev/null
    else
      openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "ca$i.key" -out "ca$i.csr" \
        -subj "/CN=$name/O=Morvane Trust Services Limited/C=PT" 2> /dev/null
      openssl x509 -req -in "ca$i.csr" -CA "ca$previous.pem" -CAkey "ca$previous.key" -set_serial "$((i + 1))" \
        -days 3000 -extfile ca.ext -out "ca$i.pem" 2> /dev/null
    fi
    # The first links on the first token, the last two on the other.
    slot=0x1
    [ "$i" -ge 3 ] && slot=0x2
    certs="$certs$slot:$work/ca$i.pem;"
    previous=$i
  done
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout user.key -out user.csr 2> /dev/null \
    -subj '/CN=Ana Maria Souza Pereira Cavalcanti/OU=Certificates for Qualified Signatures/O=Morvane Trust Services Limited/C=PT'
  openssl x509 -req -in user.csr -CA "ca$previous.pem" -CAkey "ca$previous.key" -set_serial 77 -days 400 \
    -extfile user.ext -out user.pem 2> /dev/null
  "$build/bin/zedka-certcheck" make-ac --issuer "ca$previous.pem" "ca$previous.key" --holder user.pem --serial 7 \
    ac.pem > /dev/null
  export FAKEP11_SLOTS="0x1:present:$label;0x2:present:$other"
  export FAKEP11_CERTS="${certs}0x2:$work/user.pem"
  for scale in 1 1.5 2; do
    check "$style-$count-x$scale" --dialog QViewCertificateDialog --arg "$work/user.pem"
    links=$(grep -cE $'^ROW\t1\trootCertficatesTreeWidget\t' "$pictures/dump.txt" 2> /dev/null)
    [ "$links" = "$count" ] || { echo "$style, $count links, x$scale: $links links in the path"; fail=1; }
    grep -qE $'^TURN\t1\tQViewCertificateDialog\t800x600$' "$pictures/dump.txt" ||
      { echo "$style, $count links, x$scale: the viewer was not shown at 800x600"; grep -E $'^TURN\t' "$pictures/dump.txt"; fail=1; }
    check "ac-$style-$count-x$scale" --whole generalInformationTreeWidget --dialog QViewAttrCertificateDialog \
      --arg "$work/ac.pem"
    links=$(grep -cE $'^ROW\t1\trootCertficatesTreeWidget\t' "$pictures/dump.txt" 2> /dev/null)
    [ "$links" = "$count" ] || { echo "ac, $style, $count links, x$scale: $links links in the path"; fail=1; }
    for row in 'Valid not before:' 'Valid not after:'; do
      grep -qE $'^ROW\t1\tgeneralInformationTreeWidget\t[0-9]+\t'"$row" "$pictures/dump.txt" ||
        { echo "ac, $style, $count links, x$scale: no $row row"; fail=1; }
    done
  done
done
done
exit "$fail"
