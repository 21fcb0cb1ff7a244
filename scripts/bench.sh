#!/usr/bin/env bash
# Builds a micro-benchmark in release mode (into build-bench/, or $BENCH_BUILD_DIR)
# and runs it. The first argument may name it (default rsa_sign_bench):
#   rsa_sign_bench    RSA-2048 signatures per second through the PKCS#11 mechanism
#                     objects beside OpenSSL called directly
#   slot_calls_bench  C_GetSlotInfo, C_GetTokenInfo and C_OpenSession on the first
#                     reader's slot of the built module (card test bench up)
# The other arguments go to Google Benchmark, e.g.
#   scripts/bench.sh --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$here/build-bench}
target=rsa_sign_bench
case ${1:-} in
*_bench) target=$1; shift ;;
esac
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
cmake --build "$build" --target "$target"
"$build/microbench/$target" --benchmark_counters_tabular=true "$@"
