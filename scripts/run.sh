#!/usr/bin/env bash
# The main job: install, build, start the card test bench (pcscd with the Java Card v2 demo
# token in the first virtual reader), show the readers and the token as a PKCS#11 client
# sees it through the module, log in and sign with the token's key (OpenSSL verifies the
# signature against the card's certificate), generate a key pair on the card, sign with it
# (OpenSSL verifies) and delete it; then format a blank applet into a token with a label and
# PINs of its own; then, with the demo token back in, picture zedka's window, drive the
# hardware self-enrolment against the test enrolment server (a certificate for the demo
# token), renew that certificate, and start zedka from the build's developer tree.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" "$here/build"
bench="$here/tools/cardemu/bench/bench.sh --dir $here/build/bench"
trap '$bench down' EXIT
$bench up --reader 0 --jc2 --pkcs15
opensc-tool --list-readers
module="$here/build/lib/libdunvalep11.so"
pkcs11-tool --module "$module" --show-info
pkcs11-tool --module "$module" --list-token-slots
# Log in, sign with the token's key and let OpenSSL check the signature against the
# certificate read from the card.
work=$(mktemp -d)
trap 'rm -rf "$work"; $bench down' EXIT
echo "Signed on the demo token by the main job" > "$work/data"
pkcs11-tool --module "$module" --login --pin 1234 --list-objects
pkcs11-tool --module "$module" --read-object --type cert --id 45 -o "$work/cert.der"
openssl x509 -inform der -in "$work/cert.der" -pubkey -noout > "$work/pub.pem"
pkcs11-tool --module "$module" --login --pin 1234 --sign -m SHA256-RSA-PKCS --id 45 \
    -i "$work/data" -o "$work/signature"
openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/signature" "$work/data"
# A key pair generated on the card: its signature verified with its public key read back,
# then both keys deleted from the card.
pkcs11-tool --module "$module" --login --pin 1234 --keypairgen --key-type rsa:2048 --id a2 \
    --label "Main job key"
pkcs11-tool --module "$module" --login --pin 1234 --sign -m SHA256-RSA-PKCS --id a2 \
    -i "$work/data" -o "$work/signature2"
pkcs11-tool --module "$module" --read-object --type pubkey --id a2 -o "$work/pub2.der"
openssl pkey -pubin -inform der -in "$work/pub2.der" -out "$work/pub2.pem"
openssl dgst -sha256 -verify "$work/pub2.pem" -signature "$work/signature2" "$work/data"
# The public key first: on the applet a private key's deletion takes the pair's key, and a public
# key without its key is listed no more.
pkcs11-tool --module "$module" --login --pin 1234 --delete-object --type pubkey --id a2
pkcs11-tool --module "$module" --login --pin 1234 --delete-object --type privkey --id a2
pkcs11-tool --module "$module" --login --pin 1234 --list-objects
rm -rf "$work"
# A blank applet formatted into a token: the security officer's PIN and the label given at
# initialisation, then the user's PIN set by the security officer.
$bench down
$bench up --reader 0 --jc2
pkcs11-tool --module "$module" --list-token-slots
pkcs11-tool --module "$module" --init-token --so-pin 87654321 --label Fresh
pkcs11-tool --module "$module" --init-pin --so-pin 87654321 --pin 1234
pkcs11-tool --module "$module" --list-token-slots
$bench down

# zedka over the demo token: its window pictured on a virtual display (build/shots/,
# one PNG a page) with the token tree, the token's objects and its digital ID as
# the window shows them; then zedka itself.
$bench up --reader 0 --jc2 --pkcs15
shots="$here/build/shots"
rm -rf "$shots"
"$here/scripts/shot.sh" "$shots"
grep -E $'^(TOKEN|OBJECT|DIGITALID)\t' "$shots/dump.txt"

# The hardware self-enrolment against the loopback test enrolment server: the order's
# request identifier and password typed in, its personal data confirmed, the login with
# PIN 1234 and the certificate password (build/shots/enrolment/); a key pair is made on
# the demo token, its request signed there and sent, and the certificate of the order
# and its CA certificates stored on the token.
enrol="$here/tools/enrolserver/enrolserver.sh --dir $here/build/enrol"
trap '$enrol down > /dev/null 2>&1 || true; $bench down' EXIT
$enrol up > /dev/null
printf '%s\n' 'SelfEnrollment: type reqId=12 3456 7890; type password=demo123' \
    'SelfEnrollment: press okButton' 'ShowPersonalDataDialog: press okButton' \
    'QLoginDialog: type PINEdit=1234; press okButton' 'CertificatePassword: type lineEdit=demo123; press okButton' |
    "$here/scripts/shot.sh" "$shots/enrolment" --token 0xcd01 --act on_selfEnrollRadioButton_clicked \
        --set "PREFIXES_TEVRA/12_CERT=$(cat "$here/build/enrol/url")" --log "$shots/enrolment.log" --script -
grep -E $'^(ROW|RESULT|STATUSLOG|RUNS)\t' "$shots/enrolment/dump.txt"
pkcs11-tool --module "$module" --type cert --list-objects | grep -A2 'label: *Ana Souza:7'
# The renewal of that certificate (order 12-3456-7892): the token and its digital ID chosen,
# a new passphrase, the term signed on the token as a CMS and accepted by the server, then a
# new key pair and the renewed certificate on the token beside the first (build/shots/renewal/).
printf '%s\n' 'SelfEnrollment: type reqId=12-3456-7892; type password=demo123; press okButton' \
    'QSelectTokenDialog: press okButton' 'QLoginDialog: type PINEdit=1234; press okButton' \
    'QSelectDigitalIDDialog: pick digitalIDsComboBox=Ana Souza:7; press okButton' \
    'QDefinePassphrase: type newPassword=renew42; type confirmPassword=renew42; press okButton' \
    'ShowPersonalDataDialog: press okButton' |
    "$here/scripts/shot.sh" "$shots/renewal" --act on_renewalRadioButton_clicked \
        --set "PREFIXES_TEVRA/12_CERT=$(cat "$here/build/enrol/url")" --log "$shots/renewal.log" --script -
grep -E $'^(ROW|RESULT|STATUSLOG|RUNS)\t' "$shots/renewal/dump.txt"
pkcs11-tool --module "$module" --type cert --list-objects | grep -A2 'label: *Ana Souza:7'
$enrol down > /dev/null
trap '$bench down' EXIT

# zedka: with a display it runs until its window is closed; without one it runs
# on a virtual display for a few seconds and is then asked to end (SIGTERM).
zedka="$here/build/desktop/app/bin/zedka"
export DEBUG_KELMO_DEV=1
if [ -n "${DISPLAY:-}" ]; then
    "$zedka"
else
    xvfb-run -a "$zedka" &
    runner=$!
    sleep "${ZEDKA_RUN_SECONDS:-5}"
    # zedka is xvfb-run's own child: end it and let xvfb-run take its display down.
    pid=$(pgrep -P "$runner" -x zedka || true)
    if [ -n "$pid" ]; then
        kill -TERM "$pid"
    fi
    wait "$runner"
fi
$bench down
trap - EXIT
echo "zedka ended with 0"
