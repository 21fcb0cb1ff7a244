#!/usr/bin/env bash
# Names a user must tell apart, through scripts/shot.sh --check on a virtual display: the objects,
# attribute-certificate and digital-ID pages of a token with two CA certificates whose 64-character
# names differ only near their ends (G3, G5) beside a key pair, at QT_SCALE_FACTOR 1, 1.5 and 2, the
# names with spaces and then hyphenated (no space at all: they wrap anywhere, and no column goes
# behind a horizontal scroll bar); then the attribute-certificate viewer over them at 1.5, ten times
# (its layout settles in steps: no step may leave a scroll bar over a row). No CUT or CONTRAST line.
# The pictures stay in BUILD/names-pictures-*.
set -uo pipefail
src=$1
build=$2
fake=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# certificates SEPARATOR: the two CA certificates, their names' words joined by SEPARATOR, the user's
# certificate and an attribute certificate, both issued by G5, on the fake token.
certificates() {
  local g name
  for g in G3 G5; do
    name="Morvane Root Certification Authority for Natural Persons $g Qual"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -keyout "ca$g.key" \
      -out "ca$g.pem" -subj "/CN=${name// /$1}/O=Morvane Trust Services Limited/C=PT" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2> /dev/null
  done
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout user.key -out user.csr 2> /dev/null \
    -subj '/CN=Ana Maria Souza Pereira Cavalcanti/OU=Certificates for Qualified Signatures/O=Morvane Trust Services Limited/C=PT'
  openssl x509 -req -in user.csr -CA caG5.pem -CAkey caG5.key -set_serial 77 -days 400 -out user.pem 2> /dev/null
  "$build/bin/zedka-certcheck" make-ac --issuer caG5.pem caG5.key --holder user.pem --serial 7 ac.pem > /dev/null
}
label='Maria Eduarda Albuquerque QES A3'
export FAKEP11_SLOTS="0x1:present:$label" FAKEP11_KEYS="0x1:45:$label"
export FAKEP11_CERTS="0x1:$work/caG3.pem;0x1:$work/caG5.pem;0x1:$work/user.pem"
export ZEDKA_BUILD=$build
fail=0
# shellcheck source=desktop/ui/shot/tests/scaled_shot.sh
. "$src/desktop/ui/shot/tests/scaled_shot.sh"
shot() { scaled_shot "$build/names-pictures-$1" "$@"; }
for separator in - ' '; do
  certificates "$separator"
  style=spaced
  [ "$separator" = - ] && style=hyphenated
  for scale in 1 1.5 2; do
    shot "pages-$style-x$scale" "$scale" --pages objects,acerts,ids
    # Both CA certificates listed, each under its own name.
    [ "$(grep -cE $'^OBJECT\t.*\tMorvane'"$separator"'Root'"$separator"'.*'"$separator"'G[35]'"$separator"$'Qual\t' \
      "$build/names-pictures-pages-$style-x$scale/dump.txt" 2> /dev/null)" = 2 ] ||
      { echo "pages-$style-x$scale: the two CA certificates are not listed"; fail=1; }
  done
done
for run in $(seq 1 10); do
  shot "acviewer-$run" 1.5 --dialog QViewAttrCertificateDialog --arg "$work/ac.pem"
  grep -qE $'^TURN\t1\tQViewAttrCertificateDialog\t' "$build/names-pictures-acviewer-$run/dump.txt" 2> /dev/null ||
    { echo "acviewer-$run: the viewer was not shown"; fail=1; }
done
exit "$fail"
