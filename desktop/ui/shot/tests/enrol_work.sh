# shellcheck shell=bash
# Sourced by the enrolment road checks, with $src set: a work folder to cd into ($work)
# with the test enrolment server up in e/ ($url). With ENROL_WORK set, the folder of a
# calling check whose server is up already: the road then goes on where the caller's
# stands (the renewals after a self-enrolment), and both stay the caller's to end.
# With ENROL_KEEP set, a new folder of the caller's to work in instead of a temporary one,
# kept at exit for the caller to read. Also the token check the hardware roads share.
if [ -n "${ENROL_WORK:-}" ]; then
  work=$ENROL_WORK
  cd "$work"
else
  work=${ENROL_KEEP:-$(mktemp -d)}
  mkdir -p "$work"
  cd "$work"
  trap '"$src/tools/enrolserver/enrolserver.sh" --dir "$work/e" down > /dev/null 2>&1 || true
    [ -n "${ENROL_KEEP:-}" ] || rm -rf "$work"' EXIT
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

self_enrol() { # self_enrol FOLDER STEP...: zedka-shot through the self-enrolment button, the order
  # 12-3456-7890 answered up to the login, then STEP...; its exit status, its output in FOLDER.out
  local folder=$1
  shift
  printf '%s\n' 'SelfEnrollment: type reqId=12-3456-7890; type password=demo123; press okButton' \
    'ShowPersonalDataDialog: press okButton' 'QLoginDialog: type PINEdit=1234; press okButton' "$@" |
    timeout 300 "$src/scripts/shot.sh" "$folder" --act on_selfEnrollRadioButton_clicked \
      --set "PREFIXES_TEVRA/12_CERT=$url" --log "$folder.log" --script - > "$folder.out" 2>&1
}

read_enrolled() { # read_enrolled: $id of the token's certificate of CN=Ana Souza:7, read into ana.pem
  # (certs.txt: the token's certificates); says what is missing and fails when it cannot
  id=
  pkcs11-tool --module "$module" -O --type cert > certs.txt 2>&1 || { echo "pkcs11-tool: $(cat certs.txt)"; return 1; }
  id=$(awk '/subject:.*CN=Ana Souza:7/ { found = 1 } found && /ID:/ { print $2; exit }' certs.txt)
  [ -n "$id" ] || { echo "no certificate of CN=Ana Souza:7: $(cat certs.txt)"; return 1; }
  pkcs11-tool --module "$module" --read-object --type cert --id "$id" -o ana.der > /dev/null 2>&1 ||
    { echo "the new certificate cannot be read"; return 1; }
  openssl x509 -inform DER -in ana.der -out ana.pem
}

cas_on_token() { # cas_on_token: every CA certificate of the server (e/ca.pem) in certs.txt
  openssl crl2pkcs7 -nocrl -certfile e/ca.pem | openssl pkcs7 -print_certs -noout | sed -n 's/^subject=//p' |
    while read -r subject; do
      cn=${subject##*CN = }
      grep -q "subject:.*CN=$cn\$" certs.txt || { echo "CA certificate $cn not on the token"; exit 1; }
    done
}

only_pairs() { # only_pairs ID [PAIRS]: after key_pair_of ID, no key pair on the token but the demo one
  # and ID's (PAIRS pairs in all, 2 by default: a renewal's token holds the enrolled pair too)
  local kind n ok=0 pairs=${2:-2}
  for kind in 'Private Key Object' 'Public Key Object'; do
    n=$(grep -c "^$kind" "objects-$1.txt" || true)
    [ "$n" = "$pairs" ] || { echo "$n of $kind on the token ($pairs expected): $(cat "objects-$1.txt")"; ok=1; }
  done
  return "$ok"
}
