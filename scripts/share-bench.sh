#!/usr/bin/env bash
# How the card is shared between programs, through pcscd, on the Java Card v2 demo token and on
# NORVApas (bench/p11_client.c for the module's processes, each logged in with its own session;
# bench/pcsc_client.c for a plain PC/SC program, which the module cannot see wait):
#   lone-loop        one process signing without a pause, alone: its signatures a second, and in
#                    ten interleaved rounds beside the same with the card kept for good
#                    (DUNVALE_CARD_HOLD_MS=60000: a turn of ten minutes): the turns' cost, the
#                    median of the rounds' and their range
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
#   four-loops       four processes signing without a pause and the plain program every 0.3 s:
#                    each one's longest (target: at most 1.5 s)
#   two-environments two of the four with XDG_RUNTIME_DIR, two without: the same
#   forked-child     two loops and a process whose signing thread is often in line while it forks
#                    ten children that sleep (no exec), killed after 2 s; then the plain program:
#                    each one's longest after the kill (target: at most 1.5 s)
#   file-deleted, file-read-only  three loops; the turn file deleted (made read-only: as root the
#                    process may write it all the same) after 2 s; then a fourth loop and the plain
#                    program: each one's longest (target: at most 1.5 s)
#   stopped-holder   two loops; one stopped (SIGSTOP) for 3 s, a second apart, while they run: the
#                    other's longest (a process stopped while it keeps the card keeps it for the
#                    whole stop)
#   twenty-loops     twenty processes signing without a pause for SECONDS: the longest and the
#                    median of each one's longest, and the longest over the 19 ahead of it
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
    local with=0 without=0 costs="" a b
    for _ in $(seq 10); do
        "$client" "$module" loop 1234 4 > "$work/lone"
        a=$(value "$work/lone" signatures)
        DUNVALE_CARD_HOLD_MS=60000 "$client" "$module" loop 1234 4 > "$work/lone"
        b=$(value "$work/lone" signatures)
        with=$((with + a))
        without=$((without + b))
        costs="$costs $(python3 -c "print(100 - 100 * $a / max(1, $b))")"
    done
    echo "share $card lone-loop signatures-per-second $((with / 40)) kept-for-good $((without / 40)) cost-median $(python3 -c "import statistics; c = [float(x) for x in '$costs'.split()]; print('%.0f%% range %.0f%% to %.0f%%' % (statistics.median(c), min(c), max(c)))")"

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
    turn_cases
    $cardbench down > /dev/null
}

# The turn files where the module's processes meet.
turn_files() {
    ls "${DUNVALE_ACCOUNT_RUNTIME:-/run/user/$(id -u)}"/dunvale/turn-* 2>/dev/null || true
}

# The longest waits of the loops in $work/loop-* and of the plain program, on one line.
longest_line() {
    local f out=""
    for f in "$work"/loop-*; do
        out="$out $(value "$f" longest-ms)"
    done
    echo "loops-longest-ms$out plain-longest-ms $(value "$work/plain" longest-ms)"
}

# Loops from a clean slate: N of them in the background for SECONDS, $pids theirs.
start_loops() {
    local n=$1 i
    shift
    rm -f "$work"/loop-*
    pids=()
    for i in $(seq "$n"); do
        "$@" "$client" "$module" loop 1234 "$seconds" > "$work/loop-$i" &
        pids+=($!)
    done
}

plain_beside() {
    sleep 2
    "$work/pcsc_client" every 300 $((seconds - 4)) > "$work/plain" || { echo "share-bench: the PC/SC program failed" >&2; exit 1; }
}

turn_cases() {
    local pids i child
    start_loops 4 env
    plain_beside
    wait_all "a signing loop" "${pids[@]}"
    echo "share $card four-loops $(longest_line)"

    rm -f "$work"/loop-*
    pids=()
    for i in 1 2 3 4; do
        if [ $((i % 2)) -eq 0 ]; then
            env -u XDG_RUNTIME_DIR "$client" "$module" loop 1234 "$seconds" > "$work/loop-$i" &
        else
            "$client" "$module" loop 1234 "$seconds" > "$work/loop-$i" &
        fi
        pids+=($!)
    done
    plain_beside
    wait_all "a signing loop" "${pids[@]}"
    echo "share $card two-environments $(longest_line)"

    rm -f "$work"/loop-*
    "$client" "$module" forkline 1234 > "$work/forkline" &
    local forker=$!
    sleep 2
    kill -KILL $forker 2>/dev/null || true
    wait $forker 2>/dev/null || true
    start_loops 2 env
    plain_beside
    wait_all "a signing loop" "${pids[@]}"
    for child in $(sed -n 's/^child //p' "$work/forkline"); do
        kill -KILL "$child" 2>/dev/null || true
    done
    echo "share $card forked-child children $(grep -c '^child' "$work/forkline") $(longest_line)"

    local how
    for how in deleted read-only; do
        start_loops 3 env
        sleep 2
        if [ $how = deleted ]; then
            turn_files | xargs -r rm -f
        else
            turn_files | xargs -r chmod 0400
        fi
        sleep 1
        "$client" "$module" loop 1234 $((seconds - 3)) > "$work/loop-4" &
        pids+=($!)
        plain_beside
        wait_all "a signing loop" "${pids[@]}"
        echo "share $card file-$how $(longest_line)"
        turn_files | xargs -r chmod 0600
    done

    start_loops 2 env
    for i in $(seq $(((seconds - 4) / 4))); do
        sleep 1
        kill -STOP "${pids[0]}"
        sleep 3
        kill -CONT "${pids[0]}"
    done
    wait_all "a signing loop" "${pids[@]}"
    echo "share $card stopped-holder stops-ms $(((seconds - 4) / 4))x3000 other-longest-ms $(value "$work/loop-2" longest-ms)"

    start_loops 20 env
    wait_all "a signing loop" "${pids[@]}"
    local all
    all=$(for f in "$work"/loop-*; do value "$f" longest-ms; done | sort -n)
    echo "share $card twenty-loops longest-ms $(echo "$all" | tail -1) median-longest-ms $(echo "$all" | sed -n 10p) per-waiter-ahead-ms $(python3 -c "print('%.0f' % ($(echo "$all" | tail -1) / 19))")"
}

run_card demo-token --jc2 --pkcs15
run_card norvapas --family norvapas
