#!/usr/bin/env bash
# What a token's contents cost a user's programs: the Java Card v2 demo token and the same token
# holding 60 more public certificates (61 in all, made by the emulator with --cert and kept with
# --state), both once written through the module (a data object made and deleted) as a user's
# token is. For each token: the APDUs the card receives (the emulator's --trace) and the wall
# times of `pkcs11-tool -O` in a new home (cold: empty certificate cache) and in a home that
# listed before (warm), of one C_OpenSession on the unchanged card after a listing (a small
# client, 20 opens), and of zedka's start-up (zedka-shot --dump of the token page, when built);
# then `-O` beside SoftHSM2 holding the same 61 certificates. Runs are paired and interleaved
# (the order flips every pair) and compared by their medians.
#   scripts/contents-bench.sh [PAIRS]      (default 11 pairs)
# CONTENTS_BENCH_MODULE names a module to time instead of building the release one; the card
# bench and zedka-shot then come from BENCH_BUILD_DIR as it is built.
# As root the run gets a pcscd of its own (scripts/private-bench.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -eq 0 ] && [ "${DUNVALE_PRIVATE_BENCH:-}" != 1 ]; then
    exec "$here/scripts/private-bench.sh" "$0" "$@"
fi
pairs=${1:-11}
# shellcheck source=scripts/bench-common.sh
. "$here/scripts/bench-common.sh"
bench_needs contents-bench pkcs11-tool softhsm2-util openssl cc
bench_module "${CONTENTS_BENCH_MODULE:-}"
shot=$build/desktop/app/bin/zedka-shot
[ -x "$shot" ] && command -v xvfb-run > /dev/null || shot=

state=${DUNVALE_BENCH_STATE_DIR:-$build/bench}

# The 60 certificates, each of a key of its own.
mkdir -p "$work/certs"
certs=()
for i in $(seq -w 1 60); do
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/certs/$i.key" -out "$work/certs/extra-$i.pem" \
        -subj "/CN=Contents Bench $i/O=Dunvale" -days 365 2> /dev/null
    certs+=(--cert "$work/certs/extra-$i.pem")
done

# The client that opens sessions: after a listing, N opens and closes, timed.
cat > "$work/opens.c" << 'C'
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include "pkcs11.h"
int main(int argc, char** argv)
{
    void* lib = dlopen(argv[1], RTLD_NOW);
    CK_C_GetFunctionList get = lib ? (CK_C_GetFunctionList)dlsym(lib, "C_GetFunctionList") : NULL;
    CK_FUNCTION_LIST_PTR f = NULL;
    if (!get || get(&f) != CKR_OK || f->C_Initialize(NULL) != CKR_OK)
        return 1;
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    CK_SESSION_HANDLE s;
    CK_OBJECT_HANDLE found[512];
    if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0 ||
        f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, NULL, NULL, &s) != CKR_OK ||
        f->C_FindObjectsInit(s, NULL, 0) != CKR_OK || f->C_FindObjects(s, found, 512, &n) != CKR_OK ||
        f->C_FindObjectsFinal(s) != CKR_OK)
        return 1;
    const int opens = atoi(argv[2]);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < opens; ++i)
    {
        CK_SESSION_HANDLE t;
        if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, NULL, NULL, &t) != CKR_OK || f->C_CloseSession(t) != CKR_OK)
            return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%ld\n", (long)((b.tv_sec - a.tv_sec) * 1000000L + (b.tv_nsec - a.tv_nsec) / 1000));
    f->C_Finalize(NULL);
    return 0;
}
C
cc -O2 -I"$here/deps/pkcs11" -o "$work/opens" "$work/opens.c" -ldl

log=$state/card-manual.log
apdus() { grep -c '^> ' "$log" 2> /dev/null || true; }
micros() { local s e; s=$(date +%s%N); "$@" > "$work/out" 2>&1 || { cat "$work/out" >&2; return 1; }; e=$(date +%s%N); echo $(((e - s) / 1000)); }
listing() { HOME=$1 pkcs11-tool --module "$module" -O; }
startup() { HOME=$1 DEBUG_KELMO_DEV=${DEBUG_KELMO_DEV:-1} xvfb-run -a "$shot" --out "$work/shot" --dump --pages tokens; }

# One token in reader 0: its APDU counts and times, as lines "name value" in $work/<token>.
measure() {
    local token=$1 out=$work/$1 before n
    shift
    $cardbench up --jc2 --pkcs15 --trace --state "$work/$token.state" "$@" > /dev/null
    # Written once through the module, as a user's token is: the card's change stamp is the module's.
    echo stamp > "$work/stamp.txt"
    HOME=$work/setup pkcs11-tool --module "$module" --login --pin 1234 --write-object "$work/stamp.txt" \
        --type data --label contents-bench > /dev/null 2>&1
    HOME=$work/setup pkcs11-tool --module "$module" --login --pin 1234 --delete-object --type data \
        --label contents-bench > /dev/null 2>&1
    : > "$out"
    for kind in cold warm; do
        rm -rf "$work/home-$kind" && mkdir -p "$work/home-$kind"
        [ "$kind" = warm ] && listing "$work/home-warm" > /dev/null
        before=$(apdus)
        listing "$work/home-$kind" > "$work/list-$token.txt"
        echo "apdus-O-$kind $(($(apdus) - before))" >> "$out"
    done
    grep -c '^Certificate Object' "$work/list-$token.txt" | sed 's/^/certificates /' >> "$out"
    before=$(apdus)
    "$work/opens" "$module" 0 > /dev/null
    n=$(($(apdus) - before))
    before=$(apdus)
    "$work/opens" "$module" 20 > /dev/null
    echo "apdus-open $(((($(apdus) - before) - n) / 20))" >> "$out"
    if [ -n "$shot" ]; then
        mkdir -p "$work/home-zedka"
        startup "$work/home-zedka" > /dev/null 2>&1 || true
        before=$(apdus)
        startup "$work/home-zedka" > /dev/null 2>&1 || true
        echo "apdus-zedka $(($(apdus) - before))" >> "$out"
    fi
    for ((i = 0; i < pairs; i++)); do
        rm -rf "$work/home-cold" && mkdir -p "$work/home-cold"
        echo "time-O-cold $(micros listing "$work/home-cold")" >> "$out"
        echo "time-O-warm $(micros listing "$work/home-warm")" >> "$out"
        echo "time-open $(($("$work/opens" "$module" 20) / 20))" >> "$out"
        [ -n "$shot" ] && echo "time-zedka $(micros startup "$work/home-zedka")" >> "$out"
    done
    $cardbench down > /dev/null
}

measure demo
measure many "${certs[@]}"

# SoftHSM2 with the same 61 certificates (the demo token's own and the 60), beside the module's -O
# on the 61-certificate token: interleaved pairs.
mkdir -p "$work/softhsm/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/softhsm/tokens" > "$work/softhsm/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm/softhsm2.conf
softhsm2-util --init-token --free --label "Contents Bench" --so-pin 87654321 --pin 1234 > /dev/null
$cardbench up --jc2 --pkcs15 --state "$work/many.state" > /dev/null
HOME=$work/home-warm pkcs11-tool --module "$module" --read-object --type cert --id 45 -o "$work/certs/demo.der" > /dev/null 2>&1
for f in "$work/certs/demo.der" "$work/certs"/extra-*.pem; do
    der=$f
    [ "${f%.pem}" != "$f" ] && { openssl x509 -in "$f" -outform DER -out "$f.der"; der=$f.der; }
    pkcs11-tool --module "$softhsm" --login --pin 1234 --write-object "$der" --type cert \
        --label "$(basename "${f%.*}")" > /dev/null
done
: > "$work/pair"
for ((i = 0; i < pairs; i++)); do
    if ((i % 2 == 0)); then
        echo "ours $(micros listing "$work/home-warm")" >> "$work/pair"
        echo "softhsm $(micros pkcs11-tool --module "$softhsm" -O)" >> "$work/pair"
    else
        echo "softhsm $(micros pkcs11-tool --module "$softhsm" -O)" >> "$work/pair"
        echo "ours $(micros listing "$work/home-warm")" >> "$work/pair"
    fi
done
grep -c '^Certificate Object' "$work/out" | sed 's/^/softhsm certificates /'

python3 - "$work/demo" "$work/many" "$work/pair" << 'PY'
import statistics, sys
def read(path):
    values = {}
    for line in open(path):
        name, value = line.rsplit(None, 1)
        values.setdefault(name, []).append(int(value))
    return values
demo, many, pair = (read(p) for p in sys.argv[1:])
def one(values, name):
    return values[name][0] if name in values else None
print("%-34s %10s %10s" % ("", "demo", "61 certs"))
for name, label in [("certificates", "certificates listed"), ("apdus-O-cold", "APDUs -O cold"),
                    ("apdus-O-warm", "APDUs -O warm"), ("apdus-open", "APDUs C_OpenSession"),
                    ("apdus-zedka", "APDUs zedka start-up")]:
    if name in demo:
        print("%-34s %10d %10d" % (label, one(demo, name), one(many, name)))
for name, label in [("time-O-cold", "ms -O cold"), ("time-O-warm", "ms -O warm"),
                    ("time-open", "ms C_OpenSession"), ("time-zedka", "ms zedka start-up")]:
    if name in demo:
        d, m = statistics.median(demo[name]) / 1000.0, statistics.median(many[name]) / 1000.0
        print("%-34s %10.2f %10.2f   ratio %.2f" % (label, d, m, m / d))
ours, soft = statistics.median(pair["ours"]) / 1000.0, statistics.median(pair["softhsm"]) / 1000.0
print("median pkcs11-tool -O on 61 certificates: ours %.1f ms, softhsm %.1f ms (%d pairs)"
      % (ours, soft, len(pair["ours"])))
print("ratio pkcs11-tool -O %.2f" % (ours / soft))
PY
