#!/usr/bin/env bash
# Makes the test authorities of the developer tree: one self-signed root per
# development and pre-production management CA, and a root with an issuing CA
# for the loopback enrolment server's user certificates. The production
# authorities are never made here: they come from the deployer
# (ZEDKA_SERVER_CA_DIR). Keys stay in OUTDIR/keys, owner-only, for tests that
# issue server certificates; only the PEM certificates of the management CAs
# may go into the bundle.
#   make-ca-certificates.sh OUTDIR
set -euo pipefail
umask 077
out=$1
mkdir -p "$out/keys"
chmod 700 "$out/keys"
days=7300

# A tree made before the production authorities left the build keeps no copy of them.
rm -f "$out"/*-prod.pem "$out"/*-prod.crt "$out"/keys/*-prod.* "$out"/ca-chain.pem "$out"/ca-chain_.pem \
    "$out"/chain2-* "$out"/keys/chain2-*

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

for name in management_ca-kreno-dev management_ca-kreno-pre management_ca_ulvad-eea-dev \
    management_ca_ulvad-icp-dev; do
    root "$name" "/C=BR/O=Dunvale Test/CN=${name}"
    cp "$out/$name.crt" "$out/$name.pem"
done

root chain-root "/C=BR/O=Dunvale Test/CN=Dunvale Test Root CA"
intermediate chain-issuing "/C=BR/O=Dunvale Test/CN=Dunvale Test Issuing CA" chain-root

chmod 600 "$out"/keys/*
