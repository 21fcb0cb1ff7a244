#!/bin/sh
# zedka-p11probe on the Java Card v2 demo token in reader 0, as a new user would
# try it: token information before and after a wrong PIN given to pkcs11-tool,
# the Java Card queries, the certificate cache against pkcs11-tool's read, and a CMS
# message signed on the token that openssl verifies.
# Usage: probe_bench_check.sh BUILD_DIR (run with the card in, by bench.sh with-card).
set -u
build=$1
probe="$build/bin/zedka-p11probe --lib $build/lib/libdunvalep11.so.3 --jc $build/lib/libdunvalejc.so.3"
module=$build/lib/libdunvalep11.so
failed=0

expect() { # expect OUTPUT LINE
    if printf '%s\n' "$1" | grep -qxF -- "$2"; then
        echo "ok: $2"
    else
        echo "MISSING: $2"
        failed=1
    fi
}

out=$($probe tokeninfo 0xcd01)
expect "$out" "state=2"
expect "$out" "label=JC2 Demo Token"
expect "$out" "userPin.triesRemaining=3"
expect "$out" "rv 0x0"

pkcs11-tool --module "$module" --login --pin 0000 -O >/dev/null 2>&1
out=$($probe tokeninfo 0xcd01)
expect "$out" "userPin.triesRemaining=2"
expect "$out" "userPin.countLow=1"

out=$($probe jc 0xcd01)
expect "$out" "jcVersion=8"
expect "$out" "isJavaCard=1"
expect "$out" "appletVersion=2.1.0.0"
expect "$out" "recycleCount=Used 0 / Maximum 9"
expect "$out" "rv 0x0"

sha1=$(pkcs11-tool --module "$module" --read-object --type cert --id 45 2>/dev/null | sha1sum | cut -d' ' -f1)
out=$($probe cache)
if printf '%s\n' "$out" | grep -q "^0xcd01 $sha1 0x[0-9a-f]* Dunvale Test Certificate\$"; then
    echo "ok: cache holds $sha1"
else
    echo "MISSING: cache record $sha1 in:"
    printf '%s\n' "$out"
    failed=1
fi
# CMS signed with the token's key under iD 45 (the wrong PIN above left tries, not a lock).
work=$(mktemp -d)
printf 'Term of use\r\nline two\0end\r\n' >"$work/term.txt"
out=$($probe cms 0xcd01 1234 45 "$work/term.txt" "$work/term.p7")
expect "$out" "signer type=2 CKM_SHA256_RSA_PKCS"
expect "$out" "rv 0x0"
if openssl pkcs7 -inform DER -in "$work/term.p7" -print_certs -out "$work/signer.pem" &&
    openssl cms -verify -binary -inform DER -in "$work/term.p7" -CAfile "$work/signer.pem" -purpose any \
        -out "$work/back.txt" 2>&1 | grep -q "CMS Verification successful" &&
    cmp -s "$work/back.txt" "$work/term.txt"; then
    echo "ok: cms verified with the token's certificate"
else
    echo "MISSING: cms verification"
    failed=1
fi
rm -rf "$work"
exit $failed
