#!/usr/bin/env bash
# Builds the micro-benchmarks in release mode (into build-bench/, or the directory
# given as $1) and runs them: RSA-2048 signatures per second through the PKCS#11
# mechanism objects beside OpenSSL called directly.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
cmake --build "$build" --target rsa_sign_bench
"$build/microbench/rsa_sign_bench" --benchmark_counters_tabular=true "${@:2}"
