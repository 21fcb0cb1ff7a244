#!/usr/bin/env bash
# The sweeps' clean-up (card_road.sh): a run killed by its time limit leaves a process in its
# private bench, which the sweep ends, while a process of another network namespace lives on; and
# a job that left no result is a failed N of the summary, which is still printed.
#   card_road_cleanup_check.sh SRC
set -euo pipefail
src=$(cd "$1" && pwd)
build=/nonexistent
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root (unshare)"; exit 77; }
# shellcheck source=desktop/ui/shot/tests/card_road.sh
. "$src/desktop/ui/shot/tests/card_road.sh"
tmp=$(mktemp -d)
others=()
finish() {
  [ ${#others[@]} = 0 ] || kill -KILL "${others[@]}" 2> /dev/null || true
  rm -rf "$tmp"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A process of another namespace, as a sibling run's pcscd.
unshare -n sleep 300 &
others+=($!)

# A run cut by KILL: its own trap never runs, and its sleep stays in its namespace.
DUNVALE_PRIVATE_BENCH_NS_FILE=$tmp/bench-ns timeout -s KILL 3 "$src/scripts/private-bench.sh" \
  bash -c "sleep 300 & echo \$! > $tmp/left; sleep 100" &
job=$!
hold_namespace "$tmp/bench-ns" "$job"
[ -n "$held_ns" ] || fail "the run's namespace was not held"
wait "$job" || true
left=$(cat "$tmp/left")
[ -e "/proc/$left" ] || fail "the cut run left nothing to end (test set-up)"
end_namespace
for _ in $(seq 50); do [ -e "/proc/$left" ] || break; sleep 0.1; done
[ ! -e "/proc/$left" ] || fail "the cut run's process $left lives on"
kill -0 "${others[0]}" 2> /dev/null || fail "a process of another namespace was ended"
[ -z "$held_ns" ] || fail "the namespace is still held"

# A job that ends without its line: the summary names it, and the sweep fails without stopping.
cat > "$tmp/self" << 'EOF'
#!/usr/bin/env bash
n=$4 out=$5
mkdir -p "$out/$n"
[ "$n" = 2 ] && exit 1
echo "$n pull OK" > "$out/$n/result"
EOF
chmod +x "$tmp/self"
mkdir -p "$tmp/out"
rc=0
# In a shell of its own, under set -e as the sweep scripts run it.
summary=$(src=$src bash -euc '. "$src/desktop/ui/shot/tests/card_road.sh"; sweep "$@"' sweep \
  "$tmp/self" 2 "$tmp/out" road pull "$(printf '1\n2\n3\n')") || rc=$?
[ "$rc" != 0 ] || fail "a sweep with a failed N succeeded"
grep -q '^2 pull FAIL' <<< "$summary" || fail "no line for the job without a result: $summary"
grep -q '^road pull: 3 N, 1 failed: 2;' <<< "$summary" || fail "no summary: $summary"
echo "OK"
