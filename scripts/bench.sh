#!/usr/bin/env bash
# Builds the micro-benchmarks in release mode (into build-bench/, or $BENCH_BUILD_DIR)
# and runs them: RSA-2048 signatures per second through the PKCS#11 mechanism
# objects beside OpenSSL called directly. Arguments go to Google Benchmark, e.g.
#   scripts/bench.sh --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$here/build-bench}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
cmake --build "$build" --target rsa_sign_bench
"$build/microbench/rsa_sign_bench" --benchmark_counters_tabular=true "$@"
