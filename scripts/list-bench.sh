#!/usr/bin/env bash
# Times `pkcs11-tool -L` as a new user meets it: each run a whole process, the
# release module with the Java Card v2 demo token in the bench's reader beside
# SoftHSM2 with one token made in a private folder. The runs are paired and
# interleaved (the order flips every pair), so both see the same machine load.
# Ends with `ratio pkcs11-tool -L <ours/softhsm>` from the medians of the wall times.
#   scripts/list-bench.sh [PAIRS]      (default 31 pairs)
# LIST_BENCH_MODULE names a module to time instead of building the release one; the
# card bench then comes from BENCH_BUILD_DIR as it is built.
# As root the run gets a pcscd of its own (scripts/private-bench.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -eq 0 ] && [ "${DUNVALE_PRIVATE_BENCH:-}" != 1 ]; then
    exec "$here/scripts/private-bench.sh" "$0" "$@"
fi
pairs=${1:-31}
# shellcheck source=scripts/bench-common.sh
. "$here/scripts/bench-common.sh"
bench_needs list-bench pkcs11-tool softhsm2-util
bench_module "${LIST_BENCH_MODULE:-}"
$cardbench up --jc2 --pkcs15 > /dev/null

# Each side its own home: the module's settings, SoftHSM2's configuration and tokens.
mkdir -p "$work/ours" "$work/softhsm/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/softhsm/tokens" > "$work/softhsm/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm/softhsm2.conf
softhsm2-util --init-token --free --label "List Bench" --so-pin 87654321 --pin 1234 > /dev/null

run() {
    local home=$1 lib=$2 start end
    start=$(date +%s%N)
    HOME=$home pkcs11-tool --module "$lib" -L > "$work/out" 2>&1 || {
        cat "$work/out" >&2
        return 1
    }
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
}

# One run of each first: what a first start writes (settings, caches) is not timed.
run "$work/ours" "$module" > /dev/null
grep -q "JC2 Demo Token" "$work/out" || { echo "list-bench: the demo token is not listed" >&2; cat "$work/out" >&2; exit 1; }
run "$work/softhsm" "$softhsm" > /dev/null
: > "$work/times"
for ((i = 0; i < pairs; i++)); do
    if ((i % 2 == 0)); then
        echo "ours $(run "$work/ours" "$module")" >> "$work/times"
        echo "softhsm $(run "$work/softhsm" "$softhsm")" >> "$work/times"
    else
        echo "softhsm $(run "$work/softhsm" "$softhsm")" >> "$work/times"
        echo "ours $(run "$work/ours" "$module")" >> "$work/times"
    fi
done
python3 - "$work/times" <<'PY'
import statistics, sys
times = {"ours": [], "softhsm": []}
for line in open(sys.argv[1]):
    side, micros = line.split()
    times[side].append(int(micros) / 1000.0)
median = {side: statistics.median(values) for side, values in times.items()}
print("median pkcs11-tool -L: ours %.1f ms, softhsm %.1f ms (%d pairs)"
      % (median["ours"], median["softhsm"], len(times["ours"])))
print("ratio pkcs11-tool -L %.2f" % (median["ours"] / median["softhsm"]))
PY
