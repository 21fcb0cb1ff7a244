# shellcheck shell=bash
# Sourced by the enrolment road checks, with $src set: a work folder to cd into ($work)
# with the test enrolment server up in e/ ($url). With ENROL_WORK set, the folder of a
# calling check whose server is up already: the road then goes on where the caller's
# stands (the renewals after a self-enrolment), and both stay the caller's to end.
# Also the token check the hardware roads share.
if [ -n "${ENROL_WORK:-}" ]; then
  work=$ENROL_WORK
  cd "$work"
else
  work=$(mktemp -d)
  cd "$work"
  trap '"$src/tools/enrolserver/enrolserver.sh" --dir "$work/e" down > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
  ENROLSERVER_UP_TIMEOUT=60 "$src/tools/enrolserver/enrolserver.sh" --dir e up > /dev/null
fi
url=$(cat e/url)

key_pair_of() { # key_pair_of ID CERT.pem: on the token of $module (PIN 1234) a private and a
  # public key of that ID, the private one signing what the certificate's key verifies
  local id=$1 cert=$2 ok=0 kind
  pkcs11-tool --module "$module" -O --login --pin 1234 > "objects-$id.txt" 2>&1 ||
    { echo "pkcs11-tool --login failed"; ok=1; }
  for kind in 'Private Key Object' 'Public Key Object'; do
    awk -v kind="$kind" -v id="$id" 'index($0, kind) == 1 { inside = 1; next } /Object;/ { inside = 0 }
      inside && $1 == "ID:" && $2 == id { found = 1 } END { exit !found }' "objects-$id.txt" ||
      { echo "no $kind with the ID $id"; ok=1; }
  done
  echo "signed by the key $id" > "data-$id"
  pkcs11-tool --module "$module" --login --pin 1234 --sign --id "$id" -m SHA256-RSA-PKCS -i "data-$id" \
    -o "data-$id.sig" > "sign-$id.out" 2>&1 || { echo "pkcs11-tool --sign: $(cat "sign-$id.out")"; ok=1; }
  openssl x509 -in "$cert" -noout -pubkey > "pub-$id.pem"
  [ "$(openssl dgst -sha256 -verify "pub-$id.pem" -signature "data-$id.sig" "data-$id" 2>&1)" = "Verified OK" ] ||
    { echo "the signature of the key $id does not verify with $cert"; ok=1; }
  return "$ok"
}
