#!/usr/bin/env bash
# Builds a micro-benchmark in release mode (into build-bench/, or $BENCH_BUILD_DIR)
# and runs it with the card test bench up. The first argument may name it
# (default rsa_sign_bench):
#   rsa_sign_bench    RSA-2048 signatures per second through the module (C_SignInit
#                     and C_Sign with a session key on the logged-in Java Card v2 demo
#                     token; PSS as the token offers it: C_Digest with CKM_SHA256, then
#                     CKM_RSA_PKCS_PSS on the hash) beside OpenSSL with a ready key; five
#                     repetitions, and at the end one line per mechanism: ratio
#                     <mechanism> <module signatures per second / OpenSSL's>, from the
#                     medians. A ratio that cannot be measured is printed with the reason,
#                     and the script then ends with exit status 1
#   slot_calls_bench  C_GetSlotInfo, C_GetTokenInfo and C_OpenSession on the first
#                     reader's slot of the built module
# The other arguments go to Google Benchmark. As root the run gets a pcscd of its
# own (scripts/private-bench.sh); otherwise the machine's bench is used.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -eq 0 ] && [ "${DUNVALE_PRIVATE_BENCH:-}" != 1 ]; then
    exec "$here/scripts/private-bench.sh" "$0" "$@"
fi
build=${BENCH_BUILD_DIR:-$here/build-bench}
target=rsa_sign_bench
case ${1:-} in
*_bench) target=$1; shift ;;
esac
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
cmake --build "$build" --target "$target" dunvale-cardemu dunvale-bench-probe

cardbench="$here/tools/cardemu/bench/bench.sh --dir $build/bench"
# The demo token with its secure channel on: the emulator's keys go into a
# registry of the bench's own, which the module reads through DUNVALE_HOME.
home_line=$($cardbench up --jc2 --pkcs15 --sm optional | tee /dev/stderr | sed -n 's/^export //p')
trap '$cardbench down >/dev/null 2>&1 || true' EXIT
[ -n "$home_line" ] && export "${home_line?}"

if [ "$target" != rsa_sign_bench ]; then
    "$build/microbench/$target" --benchmark_counters_tabular=true "$@"
    exit
fi
out=$(mktemp)
# Repetitions interleaved at random: the module and OpenSSL see the same load
# on a shared machine, rather than one the first half of the run, one the second.
"$build/microbench/$target" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$out" --benchmark_out_format=json "$@"
status=0
python3 - "$out" <<'PY' || status=$?
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {r["run_name"]: r["real_time"] for r in runs
          if r.get("aggregate_name") == "median" and not r.get("error_occurred")}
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
sys.exit(1 if failed else 0)
PY
rm -f "$out"
exit "$status"
