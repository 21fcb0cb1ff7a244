#!/usr/bin/env bash
# Signatures on a slow home: one process signing on the Java Card v2 demo token, its HOME a local
# folder or the same folder behind a FUSE passthrough that answers each request after SLOW_HOME_MS
# (default 20) milliseconds (scripts/slow-home-fs.py; the kernel keeps no names or attributes, so a
# stat of a file two folders down costs three or four requests), as a network home may. The
# registry and the PIN notes live there. Two measures, local and slow in turn, with the runtime
# directory the bench gives (notes in it and in the home) and without one (notes in the home alone):
#   a burst  after a first signature, BURST (31) signatures without a pause (bench/p11_client.c
#            "burst"), seven times: "slow-home <notes> <local|slow> burst-ms <ms>", and a line with
#            the slow home's median time against the local one's (target: at most 1.2 times);
#   a loop   signing without a pause for SECONDS ("loop"; the turns leave the card free for a
#            while each second, and each new lock looks at the registry and the notes once), three
#            times: "slow-home <notes> <local|slow> signatures <count> longest-ms <ms>", and the
#            same line of times.
# Not a test: times vary with the machine's load; run it by hand, as root (FUSE; the run gets a
# pcscd of its own, scripts/private-bench.sh).
#   scripts/slow-home-bench.sh [SECONDS]       (default 10)
# SLOW_HOME_MODULE names a module to measure instead of building the release one (another tree's,
# say, to compare); the card bench comes from BENCH_BUILD_DIR as it is built.
# Needs python3-fusepy (Debian) and /dev/fuse.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "slow-home-bench: needs root (FUSE, a pcscd of its own)" >&2; exit 1; }
if [ "${DUNVALE_PRIVATE_BENCH:-}" != 1 ]; then
    exec "$here/scripts/private-bench.sh" "$0" "$@"
fi
seconds=${1:-10}
delay=${SLOW_HOME_MS:-20}
# shellcheck source=scripts/bench-common.sh
. "$here/scripts/bench-common.sh"
bench_needs slow-home-bench cc /usr/bin/python3
/usr/bin/python3 -c 'import fusepy' 2> /dev/null || { echo "slow-home-bench: apt install python3-fusepy" >&2; exit 1; }
[ -c /dev/fuse ] || { echo "slow-home-bench: /dev/fuse missing" >&2; exit 1; }
bench_module "${SLOW_HOME_MODULE:-}"
bench_client
client=$work/p11_client

# The home: a registry written a while ago, as a user's stands between two changes.
mkdir -p "$work/home/.morvane" "$work/slow"
printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\r\n"ProductVersion"="3.0.0"\r\n' \
    > "$work/home/.morvane/registry"
touch -d '1 hour ago' "$work/home/.morvane/registry"
/usr/bin/python3 "$here/scripts/slow-home-fs.py" "$work/home" "$work/slow" "$delay" &
fs=$!
# shellcheck disable=SC2064 # the values now
trap "umount '$work/slow' 2>/dev/null || true; kill $fs 2>/dev/null || true; wait $fs 2>/dev/null || true; \
$cardbench down >/dev/null 2>&1 || true; rm -rf '$work'" EXIT
for _ in $(seq 100); do
    mountpoint -q "$work/slow" && break
    sleep 0.1
done
mountpoint -q "$work/slow" || { echo "slow-home-bench: the slow home did not mount" >&2; exit 1; }
$cardbench up --jc2 --pkcs15 > /dev/null

# Signatures in SECONDS and the longest one: run HOME RUNTIME.
run() {
    local home=$1 runtime=$2 out
    out=$(env -u DUNVALE_HOME HOME="$home" XDG_RUNTIME_DIR="$runtime" "$client" "$module" loop 1234 "$seconds") ||
        { echo "slow-home-bench: the loop failed" >&2; exit 1; }
    echo "$(sed -n 's/^signatures //p' <<< "$out") $(sed -n 's/^longest-ms //p' <<< "$out")"
}

# A burst of BURST (default 31) signatures after the first one: its milliseconds.
burst() {
    local home=$1 runtime=$2 out
    out=$(env -u DUNVALE_HOME HOME="$home" XDG_RUNTIME_DIR="$runtime" "$client" "$module" burst 1234 "$count") ||
        { echo "slow-home-bench: the burst failed" >&2; exit 1; }
    sed -n 's/^burst-ms //p' <<< "$out"
}
count=${BURST:-31}

for notes in runtime-and-home home-alone; do
    runtime=""
    [ "$notes" = runtime-and-home ] && runtime=${XDG_RUNTIME_DIR:-}
    : > "$work/local.ms"
    : > "$work/slow.ms"
    for _ in 1 2 3 4 5 6 7; do
        ms=$(burst "$work/home" "$runtime")
        echo "slow-home $notes local burst-ms $ms"
        echo "$ms" >> "$work/local.ms"
        ms=$(burst "$work/slow" "$runtime")
        echo "slow-home $notes slow burst-ms $ms"
        echo "$ms" >> "$work/slow.ms"
    done
    # Medians: a burst lasts some 30 ms, and a busy machine's scheduler adds as much to a few.
    local_ms=$(sort -n "$work/local.ms" | sed -n 4p)
    slow_ms=$(sort -n "$work/slow.ms" | sed -n 4p)
    awk -v l="$local_ms" -v s="$slow_ms" -v c="$notes" -v n="$count" 'BEGIN {
        printf "slow-home %s burst of %d, medians: local %.2f ms a signature, slow %.2f ms, slow/local time %.2f\n",
            c, n, l / n, s / n, s / l }'
done

for notes in runtime-and-home home-alone; do
    runtime=""
    [ "$notes" = runtime-and-home ] && runtime=${XDG_RUNTIME_DIR:-}
    total_local=0 total_slow=0
    for _ in 1 2 3; do
        read -r n longest <<< "$(run "$work/home" "$runtime")"
        echo "slow-home $notes local signatures $n longest-ms $longest"
        total_local=$((total_local + n))
        read -r n longest <<< "$(run "$work/slow" "$runtime")"
        echo "slow-home $notes slow signatures $n longest-ms $longest"
        total_slow=$((total_slow + n))
    done
    awk -v l="$total_local" -v s="$total_slow" -v c="$notes" -v sec="$seconds" 'BEGIN {
        printf "slow-home %s local %.2f ms a signature, slow %.2f ms, slow/local time %.2f\n",
            c, 3000 * sec / l, 3000 * sec / s, l / s }'
done
