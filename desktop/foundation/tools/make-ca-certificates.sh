#!/usr/bin/env bash
# Makes the certificate authorities that the server client trusts: one
# self-signed root per management CA, and the two chains (a root with an
# intermediate). Keys stay beside them in OUTDIR/keys for tests that need to
# issue server certificates; only the PEM certificates go into the bundle.
#   make-ca-certificates.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out/keys"
days=7300

root() { # name subject
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days $days -subj "$2" \
        -keyout "$out/keys/$1.key" -out "$out/$1.crt" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

intermediate() { # name subject issuer
    openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "$2" -keyout "$out/keys/$1.key" \
        -out "$out/keys/$1.csr" 2>/dev/null
    printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' > "$out/keys/$1.ext"
    openssl x509 -req -in "$out/keys/$1.csr" -CA "$out/$3.crt" -CAkey "$out/keys/$3.key" \
        -CAcreateserial -days $days -sha256 -extfile "$out/keys/$1.ext" -out "$out/$1.crt" 2>/dev/null
}

for name in management_ca-kreno-dev management_ca-kreno-pre management_ca-kreno-prod \
    management_ca_ulvad-eea-dev management_ca_ulvad-eea-prod \
    management_ca_ulvad-icp-dev management_ca_ulvad-icp-prod; do
    root "$name" "/C=BR/O=Dunvale Test/CN=${name}"
    cp "$out/$name.crt" "$out/$name.pem"
done

root chain-root "/C=BR/O=Dunvale Test/CN=Dunvale Test Root CA"
intermediate chain-issuing "/C=BR/O=Dunvale Test/CN=Dunvale Test Issuing CA" chain-root
cat "$out/chain-issuing.crt" "$out/chain-root.crt" > "$out/ca-chain.pem"

root chain2-root "/C=BR/O=Dunvale Test/CN=Dunvale Test Root CA 2"
intermediate chain2-issuing "/C=BR/O=Dunvale Test/CN=Dunvale Test Issuing CA 2" chain2-root
cat "$out/chain2-issuing.crt" "$out/chain2-root.crt" > "$out/ca-chain_.pem"
