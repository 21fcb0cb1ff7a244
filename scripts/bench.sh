#!/usr/bin/env bash
# Builds a micro-benchmark in release mode (into build-bench/, or $BENCH_BUILD_DIR)
# and runs it with the card test bench up. The first argument may name it
# (default rsa_sign_bench):
#   rsa_sign_bench    RSA-2048 signatures per second through the module (C_SignInit
#                     and C_Sign with a session key, CKA_TOKEN false, signed in software,
#                     on the logged-in Java Card v2 demo token; PSS as the token offers it:
#                     C_Digest with CKM_SHA256, then CKM_RSA_PKCS_PSS on the hash) beside
#                     OpenSSL with a ready key; and with the card's own key (CKA_ID 45) on
#                     the card. Five repetitions; at the end one line per mechanism: ratio
#                     <mechanism> <module signatures per second / OpenSSL's>, from the
#                     medians; then the APDUs the plain demo token receives for ten
#                     signatures with its key in one logged-in process and for
#                     `pkcs11-tool --login --sign` on a cold card (the first process after
#                     the card went in); last the card key's line: card-key
#                     CKM_SHA256_RSA_PKCS <signatures per second> /s, <APDUs> APDUs a
#                     signature. A figure that cannot be measured is printed with the
#                     reason, and the script then ends with exit status 1
#   slot_calls_bench  C_GetSlotInfo, C_GetTokenInfo and C_OpenSession on the first
#                     reader's slot of the built module
# The other arguments go to Google Benchmark. As root the run gets a pcscd of its
# own (scripts/private-bench.sh); otherwise the machine's bench is used.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -eq 0 ] && [ "${DUNVALE_PRIVATE_BENCH:-}" != 1 ]; then
    exec "$here/scripts/private-bench.sh" "$0" "$@"
fi
target=rsa_sign_bench
case ${1:-} in
*_bench) target=$1; shift ;;
esac
# shellcheck source=scripts/bench-common.sh
. "$here/scripts/bench-common.sh"
[ "$target" != rsa_sign_bench ] || bench_needs bench pkcs11-tool cc
bench_module "" "$target"
trace=${DUNVALE_BENCH_STATE_DIR:-$build/bench}/card-manual.log
apdus() { grep -c '^> ' "$trace" || true; }

# The APDUs of signing with the card's key, on the plain demo token as a user's card is (no
# secure channel): the first process after the card goes in, then ten signatures in one process.
if [ "$target" = rsa_sign_bench ]; then
    bench_client
    $cardbench up --jc2 --pkcs15 --trace > /dev/null
    head -c 64 /dev/zero > "$work/message"
    mkdir -p "$work/home"
    before=$(apdus)
    HOME=$work/home pkcs11-tool --module "$module" --login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS \
        -i "$work/message" -o "$work/signature" > "$work/tool.out" 2>&1 ||
        { cat "$work/tool.out" >&2; echo "bench: pkcs11-tool --login --sign failed" >&2; exit 1; }
    echo "apdus pkcs11-tool-login-sign-cold $(($(apdus) - before))" > "$work/counts"
    HOME=$work/home "$work/p11_client" "$module" signs 1234 10 "$trace" |
        sed 's/^apdus /apdus ten-signatures /' >> "$work/counts"
    $cardbench down > /dev/null
fi

# The demo token with its secure channel on: the emulator's keys go into a
# registry of the bench's own, which the module reads through DUNVALE_HOME.
# Its lines go to standard error (tee /dev/stderr would write over a redirected log's start).
up=$($cardbench up --jc2 --pkcs15 --sm optional --trace)
echo "$up" >&2
home_line=$(sed -n 's/^export //p' <<< "$up")
[ -n "$home_line" ] && export "${home_line?}"

if [ "$target" != rsa_sign_bench ]; then
    "$build/microbench/$target" --benchmark_counters_tabular=true "$@"
    exit
fi
# Repetitions interleaved at random: the module and OpenSSL see the same load
# on a shared machine, rather than one the first half of the run, one the second.
DUNVALE_BENCH_TRACE=$trace "$build/microbench/$target" --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$work/out.json" --benchmark_out_format=json "$@"
python3 - "$work/out.json" "$work/counts" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
medians = {r["run_name"]: r for r in runs
           if r.get("aggregate_name") == "median" and not r.get("error_occurred")}
median = {name: r["real_time"] for name, r in medians.items()}
errors = {r["run_name"]: r.get("error_message", "") for r in runs if r.get("error_occurred")}
failed = False
for mechanism in ("CKM_SHA256_RSA_PKCS", "CKM_RSA_PKCS_PSS"):
    module, openssl = ("BM_%s_%s" % (mechanism, side) for side in ("Module", "OpenSsl"))
    if module in median and openssl in median:
        print("ratio %s %.2f" % (mechanism, median[openssl] / median[module]))
        continue
    failed = True
    why = errors.get(module) or errors.get(openssl) or "no result"
    side = "the module's" if module not in median else "OpenSSL's"
    print("ratio %s unavailable (%s run failed: %s)" % (mechanism, side, why))
for line in open(sys.argv[2]):
    print(line.rstrip())
card = "BM_CKM_SHA256_RSA_PKCS_CardKey"
if card in medians and "apdus" in medians[card]:
    print("card-key CKM_SHA256_RSA_PKCS %.1f /s, %.1f APDUs a signature"
          % (1e6 / median[card], medians[card]["apdus"]))
else:
    failed = True
    why = errors.get(card) or ("no APDU count (DUNVALE_BENCH_TRACE)" if card in median else "no result")
    print("card-key CKM_SHA256_RSA_PKCS unavailable (%s)" % why)
sys.exit(1 if failed else 0)
PY
