#!/usr/bin/env bash
# How the card is shared between programs, through pcscd, on the Java Card v2 demo token and on
# NORVApas (bench/p11_client.c for the module's processes, each logged in with its own session;
# bench/pcsc_client.c for a plain PC/SC program, which the module cannot see wait):
#   lone-loop        one process signing without a pause, alone: its signatures a second, and in
#                    interleaved rounds beside the same with the card kept for good
#                    (DUNVALE_CARD_HOLD_MS=60000: a turn of ten minutes): the turns' cost
#   two-loops        two processes signing without a pause for SECONDS each, side by side: each
#                    one's signatures and its longest single signature (target: each at least a
#                    quarter of the two's signatures, no signature over 1.5 s)
#   three-loops      the same with three: the longest single signature (target: at most 1.5 s)
#   poller-signer    a process calling C_GetTokenInfo every 50 ms (a browser's slot poll) beside
#                    one signing 0.5 s after its last signature ended (its own schedule): the
#                    signer's median and longest signature (target: median at most 0.3 s)
#   plain-beside-loop a plain PC/SC program (connect, one command in a transaction, disconnect)
#                    every 0.3 s beside a process signing without a pause: its median and longest
#                    round (target: at most 1.5 s)
#   list-beside-loop `pkcs11-tool -L` run five times alone, then five times beside a process
#                    signing without a pause: the median alone, the median and longest beside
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
bench_needs share-bench pkcs11-tool cc pkg-config
bench_module "${SHARE_BENCH_MODULE:-}"
bench_client
client=$work/p11_client
# shellcheck disable=SC2046 # pkg-config's words
cc -O2 $(pkg-config --cflags libpcsclite) -o "$work/pcsc_client" "$here/bench/pcsc_client.c" \
    $(pkg-config --libs libpcsclite)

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

# Waits for every pid given; stops the run naming what failed.
wait_all() {
    local what=$1 pid
    shift
    for pid in "$@"; do
        wait "$pid" || { echo "share-bench: $what failed" >&2; exit 1; }
    done
}

# Signing loops side by side for SECONDS, their outputs in $work/loop-1..N.
loops() {
    local n=$1 i pids=()
    for i in $(seq "$n"); do
        "$client" "$module" loop 1234 "$seconds" > "$work/loop-$i" &
        pids+=($!)
    done
    wait_all "a signing loop" "${pids[@]}"
}

run_card() {
    local card=$1
    shift
    $cardbench up "$@" > /dev/null
    # Every process of the run in a home of its own: no certificate cache of another run.
    mkdir -p "$work/home-$card"
    export HOME=$work/home-$card
    local with=0 without=0
    for _ in 1 2 3 4 5; do
        "$client" "$module" loop 1234 4 > "$work/lone"
        with=$((with + $(value "$work/lone" signatures)))
        DUNVALE_CARD_HOLD_MS=60000 "$client" "$module" loop 1234 4 > "$work/lone"
        without=$((without + $(value "$work/lone" signatures)))
    done
    echo "share $card lone-loop signatures-per-second $((with / 20)) kept-for-good $((without / 20)) cost $(python3 -c "print('%.0f%%' % (100 - 100 * $with / max(1, $without)))")"

    loops 2
    local na nb
    na=$(value "$work/loop-1" signatures)
    nb=$(value "$work/loop-2" signatures)
    echo "share $card two-loops signatures $na $nb fewer-share $(python3 -c "print('%.2f' % (min($na, $nb) / max(1, $na + $nb)))")"
    echo "share $card two-loops longest-ms $(value "$work/loop-1" longest-ms) $(value "$work/loop-2" longest-ms)"

    loops 3
    echo "share $card three-loops signatures $(value "$work/loop-1" signatures) $(value "$work/loop-2" signatures) $(value "$work/loop-3" signatures) longest-ms $(value "$work/loop-1" longest-ms) $(value "$work/loop-2" longest-ms) $(value "$work/loop-3" longest-ms)"

    "$client" "$module" poll 50 "$seconds" > "$work/poll" &
    local poller=$!
    "$client" "$module" apart 1234 500 "$seconds" > "$work/signer" || { echo "share-bench: the signer failed" >&2; exit 1; }
    wait_all "the poller" $poller
    echo "share $card poller-signer signer-median-ms $(value "$work/signer" median-ms) longest-ms $(value "$work/signer" longest-ms) signatures $(value "$work/signer" signatures) polls $(value "$work/poll" polls)"

    "$client" "$module" loop 1234 "$seconds" > "$work/busy" &
    local busy=$!
    sleep 2
    "$work/pcsc_client" every 300 $((seconds - 4)) > "$work/plain" || { echo "share-bench: the PC/SC program failed" >&2; exit 1; }
    wait_all "the signing loop" $busy
    echo "share $card plain-beside-loop median-ms $(value "$work/plain" median-ms) longest-ms $(value "$work/plain" longest-ms) rounds $(value "$work/plain" rounds) loop-signatures $(value "$work/busy" signatures)"

    : > "$work/runs"
    for _ in 1 2 3 4 5; do
        timed "$work/runs" pkcs11-tool --module "$module" -L
    done
    local alone
    alone=$(sort -n "$work/runs" | sed -n 3p)
    "$client" "$module" loop 1234 "$seconds" > "$work/busy" &
    busy=$!
    sleep 2
    : > "$work/runs"
    for _ in 1 2 3 4 5; do
        timed "$work/runs" pkcs11-tool --module "$module" -L
    done
    wait_all "the signing loop" $busy
    echo "share $card list-beside-loop alone-median-ms $alone median-ms $(sort -n "$work/runs" | sed -n 3p) longest-ms $(sort -n "$work/runs" | tail -1) loop-signatures $(value "$work/busy" signatures)"
    $cardbench down > /dev/null
}

run_card demo-token --jc2 --pkcs15
run_card norvapas --family norvapas
