#!/usr/bin/env bash
# What a token's contents cost a user's programs: the Java Card v2 demo token and the same token
# holding 60 more public certificates (61 in all, made by the emulator with --cert and kept with
# --state), both once written through the module (a data object made and deleted) as a user's
# token is. For each token: the APDUs the card receives (the emulator's --trace) for `pkcs11-tool
# -O` in a new home (cold: empty certificate cache) and in a home that listed before (warm), for
# one C_OpenSession on the unchanged card after a listing, for each certificate's CKA_VALUE read
# twice in one process (the second pass) and for zedka's start-up (zedka-shot --dump of the token
# page, with the module measured); and the wall times of these listings, of C_OpenSession (20
# opens) and of zedka's start-up; then `-O` beside SoftHSM2 holding the same 61 certificates. Runs
# are paired and interleaved (the order flips every pair) and compared by their medians. Ends with
# "name value" lines: the APDUs of the second pass of the 61 values, and the ratios of zedka's
# start-up (61 certificates over the demo token, APDUs and time) and of `-O` (ours over SoftHSM2's).
#   scripts/contents-bench.sh [PAIRS]      (default 11 pairs)
# CONTENTS_BENCH_MODULE names a module to time instead of building the release one; the card
# bench and zedka-shot then come from BENCH_BUILD_DIR as it is built. A zedka start that fails, or
# whose token page does not show the demo token, stops the run; without zedka-shot (or xvfb-run)
# the zedka rows are left out, which the run says on standard error.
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
bench_module "${CONTENTS_BENCH_MODULE:-}" zedka_shot dunvalejc
bench_client
shot=$build/desktop/app/bin/zedka-shot
if [ ! -x "$shot" ]; then
    echo "contents-bench: no $shot (cmake --build $build --target zedka_shot dunvalejc): the zedka rows are left out" >&2
    shot=
elif ! command -v xvfb-run > /dev/null; then
    echo "contents-bench: xvfb-run missing (apt install xvfb): the zedka rows are left out" >&2
    shot=
fi

state=${DUNVALE_BENCH_STATE_DIR:-$build/bench}

# The 60 certificates, each of a key of its own.
mkdir -p "$work/certs"
certs=()
for i in $(seq -w 1 60); do
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/certs/$i.key" -out "$work/certs/extra-$i.pem" \
        -subj "/CN=Contents Bench $i/O=Dunvale" -days 365 2> /dev/null
    certs+=(--cert "$work/certs/extra-$i.pem")
done

log=$state/card-manual.log
apdus() { grep -c '^> ' "$log" 2> /dev/null || true; }
micros() { local s e; s=$(date +%s%N); "$@" > "$work/out" 2>&1 || { cat "$work/out" >&2; return 1; }; e=$(date +%s%N); echo $(((e - s) / 1000)); }
# quiet COMMAND...: the command's output on standard error only when it fails.
quiet() { "$@" > "$work/quiet" 2>&1 || { cat "$work/quiet" >&2; echo "contents-bench: failed: $*" >&2; return 1; }; }
listing() { HOME=$1 pkcs11-tool --module "$module" -O 2> "$work/listing.err" || { cat "$work/listing.err" >&2; return 1; }; }
# zedka's start-up with the module measured, up to its token page's dump, which must show the token:
# a start that fails would otherwise be counted and timed as a short one.
startup() {
    local rc=0
    rm -f "$work/shot/dump.txt"
    HOME=$1 DEBUG_KELMO_DEV=${DEBUG_KELMO_DEV:-1} xvfb-run -a "$shot" --out "$work/shot" --dump --pages tokens \
        --lib "$module" --timeout 60 > "$work/zedka.log" 2>&1 || rc=$?
    if [ "$rc" != 0 ] || ! grep -q "JC2 Demo Token" "$work/shot/dump.txt" 2> /dev/null; then
        tail -n 20 "$work/zedka.log" >&2
        echo "contents-bench: zedka's start-up failed (exit $rc) or its token page lacks \"JC2 Demo Token\"" \
            "($shot --lib $module)" >&2
        return 1
    fi
}
# record FILE NAME COMMAND...: "NAME <the command's output>" into FILE; a failed command stops the run.
record() {
    local file=$1 name=$2 value
    shift 2
    value=$("$@")
    echo "$name $value" >> "$file"
}

# One token in reader 0: its APDU counts and times, as lines "name value" in $work/<token>.
measure() {
    local token=$1 out=$work/$1 before n
    shift
    $cardbench up --jc2 --pkcs15 --trace --state "$work/$token.state" "$@" > /dev/null
    # Written once through the module, as a user's token is: the card's change stamp is the module's.
    echo stamp > "$work/stamp.txt"
    HOME=$work/setup quiet pkcs11-tool --module "$module" --login --pin 1234 --write-object "$work/stamp.txt" \
        --type data --label contents-bench
    HOME=$work/setup quiet pkcs11-tool --module "$module" --login --pin 1234 --delete-object --type data \
        --label contents-bench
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
    "$work/p11_client" "$module" opens 0 > /dev/null
    n=$(($(apdus) - before))
    before=$(apdus)
    "$work/p11_client" "$module" opens 20 > /dev/null
    echo "apdus-open $(((($(apdus) - before) - n) / 20))" >> "$out"
    # Each certificate's value read twice in one process, in a home with no value noted yet.
    rm -rf "$work/home-values" && mkdir -p "$work/home-values"
    HOME=$work/home-values "$work/p11_client" "$module" values "$log" > "$work/values"
    sed -n 's/^apdus-\(first\|second\) /apdus-values-\1 /p' "$work/values" >> "$out"
    if [ -n "$shot" ]; then
        mkdir -p "$work/home-zedka"
        startup "$work/home-zedka"
        before=$(apdus)
        startup "$work/home-zedka"
        echo "apdus-zedka $(($(apdus) - before))" >> "$out"
    fi
    for ((i = 0; i < pairs; i++)); do
        rm -rf "$work/home-cold" && mkdir -p "$work/home-cold"
        record "$out" time-O-cold micros listing "$work/home-cold"
        record "$out" time-O-warm micros listing "$work/home-warm"
        opens=$("$work/p11_client" "$module" opens 20)
        echo "time-open $((opens / 20))" >> "$out"
        if [ -n "$shot" ]; then
            record "$out" time-zedka micros startup "$work/home-zedka"
        fi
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
HOME=$work/home-warm quiet pkcs11-tool --module "$module" --read-object --type cert --id 45 -o "$work/certs/demo.der"
for f in "$work/certs/demo.der" "$work/certs"/extra-*.pem; do
    der=$f
    [ "${f%.pem}" != "$f" ] && { openssl x509 -in "$f" -outform DER -out "$f.der"; der=$f.der; }
    quiet pkcs11-tool --module "$softhsm" --login --pin 1234 --write-object "$der" --type cert \
        --label "$(basename "${f%.*}")"
done
: > "$work/pair"
for ((i = 0; i < pairs; i++)); do
    if ((i % 2 == 0)); then
        record "$work/pair" ours micros listing "$work/home-warm"
        record "$work/pair" softhsm micros pkcs11-tool --module "$softhsm" -O
    else
        record "$work/pair" softhsm micros pkcs11-tool --module "$softhsm" -O
        record "$work/pair" ours micros listing "$work/home-warm"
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
                    ("apdus-values-first", "APDUs values, first pass"),
                    ("apdus-values-second", "APDUs values, second pass"),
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
print("apdus values-second-pass-61 %d" % one(many, "apdus-values-second"))
if "apdus-zedka" in demo:
    print("ratio zedka-start-up-apdus %.2f" % (one(many, "apdus-zedka") / one(demo, "apdus-zedka")))
    print("ratio zedka-start-up-ms %.2f"
          % (statistics.median(many["time-zedka"]) / statistics.median(demo["time-zedka"])))
print("ratio pkcs11-tool -O %.2f" % (ours / soft))
PY
