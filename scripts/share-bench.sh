#!/usr/bin/env bash
# How the card is shared between programs, through pcscd, on the Java Card v2 demo token and on
# NORVApas (bench/p11_client.c for the module's processes, each logged in with its own session):
#   lone-loop        one process signing without a pause, alone: its signatures a second
#   two-loops        two processes signing without a pause for SECONDS each, side by side: each
#                    one's signatures and its longest single signature (target: each at least a
#                    quarter of the two's signatures, no signature over 1.5 s)
#   poller-signer    a process calling C_GetTokenInfo every 50 ms (a browser's slot poll) beside
#                    one signing every 0.5 s: the signer's median and longest signature (target:
#                    median at most 0.3 s)
#   list-beside-loop `pkcs11-tool -L` run five times beside a process signing without a pause:
#                    the median and longest run (target: at most 1.5 s)
# One line a figure: "share <card> <case> <name> <value>...". Not a test: times vary with the
# machine's load; run it by hand.
#   scripts/share-bench.sh [SECONDS]       (default 20)
# SHARE_BENCH_MODULE names a module to measure instead of building the release one (another
# tree's, say, to compare); the card bench comes from BENCH_BUILD_DIR as it is built.
# As root the run gets a pcscd of its own (scripts/private-bench.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -eq 0 ] && [ "${DUNVALE_PRIVATE_BENCH:-}" != 1 ]; then
    exec "$here/scripts/private-bench.sh" "$0" "$@"
fi
seconds=${1:-20}
# shellcheck source=scripts/bench-common.sh
. "$here/scripts/bench-common.sh"
bench_needs share-bench pkcs11-tool cc
bench_module "${SHARE_BENCH_MODULE:-}"
bench_client
client=$work/p11_client

# The value of NAME in a client's output file.
value() { sed -n "s/^$2 //p" "$1"; }

# Appends the milliseconds of one command's run to the file.
timed() {
    local file=$1 start end
    shift
    start=$(date +%s%N)
    "$@" > /dev/null 2>&1 || { echo "share-bench: $* failed" >&2; exit 1; }
    end=$(date +%s%N)
    echo $(((end - start) / 1000000)) >> "$file"
}

run_card() {
    local card=$1
    shift
    $cardbench up "$@" > /dev/null
    # Every process of the run in a home of its own: no certificate cache of another run.
    mkdir -p "$work/home-$card"
    export HOME=$work/home-$card
    "$client" "$module" loop 1234 5 > "$work/lone"
    echo "share $card lone-loop signatures-per-second $(($(value "$work/lone" signatures) / 5))"

    "$client" "$module" loop 1234 "$seconds" > "$work/a" &
    local a=$!
    "$client" "$module" loop 1234 "$seconds" > "$work/b" &
    local b=$!
    if ! wait $a || ! wait $b; then
        echo "share-bench: a signing loop failed" >&2
        exit 1
    fi
    local na nb
    na=$(value "$work/a" signatures)
    nb=$(value "$work/b" signatures)
    echo "share $card two-loops signatures $na $nb fewer-share $(python3 -c "print('%.2f' % (min($na, $nb) / max(1, $na + $nb)))")"
    echo "share $card two-loops longest-ms $(value "$work/a" longest-ms) $(value "$work/b" longest-ms)"

    "$client" "$module" poll 50 "$seconds" > "$work/poll" &
    local poller=$!
    "$client" "$module" every 1234 500 "$seconds" > "$work/signer" || { echo "share-bench: the signer failed" >&2; exit 1; }
    wait $poller || { echo "share-bench: the poller failed" >&2; exit 1; }
    echo "share $card poller-signer signer-median-ms $(value "$work/signer" median-ms) longest-ms $(value "$work/signer" longest-ms) polls $(value "$work/poll" polls)"

    "$client" "$module" loop 1234 "$seconds" > "$work/busy" &
    local busy=$!
    sleep 2
    : > "$work/runs"
    for _ in 1 2 3 4 5; do
        timed "$work/runs" pkcs11-tool --module "$module" -L
    done
    wait $busy || { echo "share-bench: the signing loop failed" >&2; exit 1; }
    echo "share $card list-beside-loop median-ms $(sort -n "$work/runs" | sed -n 3p) longest-ms $(sort -n "$work/runs" | tail -1) loop-signatures $(value "$work/busy" signatures)"
    $cardbench down > /dev/null
}

run_card demo-token --jc2 --pkcs15
run_card norvapas --family norvapas
