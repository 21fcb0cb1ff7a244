#!/usr/bin/env bash
# Runs a command with a pcscd of its own: private mount and network namespaces (root
# only), a tmpfs on /run/pcscd and the loopback up, so the virtual readers, their ports
# and the bench locks belong to this command alone. Lets several trees run their pcscd
# tests at once without queueing on the machine's single daemon.
#   scripts/private-bench.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${DUNVALE_PRIVATE_BENCH:-}" = 1 ]; then
    exec "$@"
fi
[ "$(id -u)" -eq 0 ] || { echo "private-bench: needs root (unshare)" >&2; exit 1; }
exec unshare -mn --propagation private bash -c '
    set -e
    mkdir -p /run/pcscd
    mount -t tmpfs tmpfs /run/pcscd
    ip link set lo up
    locks=$(mktemp -d /tmp/dunvale-bench-ns.XXXXXX)
    # Whatever the run left behind (pcscd, emulators) would live on in a namespace no
    # one can reach: end every other process of this network namespace.
    cleanup() {
        for p in /proc/[0-9]*; do
            pid=${p#/proc/}
            [ "$pid" != $$ ] && [ "$p/ns/net" -ef /proc/$$/ns/net ] && kill -TERM "$pid" 2>/dev/null || true
        done
        rm -rf "$locks"
    }
    trap cleanup EXIT
    # Who runs it under a time limit ends what a killed run leaves (see sweep_job): it holds this
    # namespace through the pid given, which stays alive until it says so (FILE.held, 10 s at most).
    if [ -n "${DUNVALE_PRIVATE_BENCH_NS_FILE:-}" ]; then
        echo $$ > "$DUNVALE_PRIVATE_BENCH_NS_FILE.tmp"
        mv "$DUNVALE_PRIVATE_BENCH_NS_FILE.tmp" "$DUNVALE_PRIVATE_BENCH_NS_FILE"
        for _ in $(seq 100); do
            [ -e "$DUNVALE_PRIVATE_BENCH_NS_FILE.held" ] && break
            sleep 0.1
        done
    fi
    export DUNVALE_PRIVATE_BENCH=1
    export DUNVALE_BENCH_USERS_LOCK=$locks/users.lock DUNVALE_BENCH_START_LOCK=$locks/start.lock
    export DUNVALE_BENCH_LOCK=$locks/bench.lock DUNVALE_BENCH_ORPHAN=$locks/orphan.pid
    export DUNVALE_BENCH_STATE_DIR=$locks/state
    # The token library notes a changed PIN in the runtime directory: one for this run alone.
    mkdir -m 0700 "$locks/run"
    export XDG_RUNTIME_DIR=$locks/run
    # And the places it shares with the whole machine (/tmp, /etc/morvane, the password
    # database'"'"'s home) are below one of its own: what earlier runs left there changes nothing.
    mkdir -m 0755 "$locks/machine"
    mkdir -m 1777 "$locks/machine/tmp"
    export DUNVALE_TEST_ROOT=$locks/machine
    # The turns at a reader go to the runtime folder of the account: this run has its own.
    export DUNVALE_ACCOUNT_RUNTIME=$locks/run
    "$@"
    ' private-bench "$@"
