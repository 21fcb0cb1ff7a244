#!/usr/bin/env bash
# Runs every test: the folders' include order (scripts/layer-check.py), a normal build, then
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh --tsan   only the tests labelled "threads", in a ThreadSanitizer
#                            tree (build-tsan/, just their targets)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

if [[ "${1:-}" == "--tsan" ]]; then
  SETUP_INSTALL_ONLY=1 "$here/scripts/setup.sh"
  cmake -S "$here" -B "$here/build-tsan" -G Ninja -DDUNVALE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
    -DDUNVALE_SANITIZE=thread
  cmake --build "$here/build-tsan" -j "$jobs" --target zedka_threads_tests
  # One suppression: Qt 5 itself is not built with the sanitizer.
  TSAN_OPTIONS="suppressions=$here/desktop/model/tests/tsan.supp halt_on_error=1" \
    ctest --test-dir "$here/build-tsan" --output-on-failure -j "$jobs" --timeout 600 -L threads
  exit
fi

SETUP_INSTALL_ONLY=1 "$here/scripts/setup.sh"

# run_tests BUILD_DIR NEED_PCSCD SKIP JOBS [ctest options]: the tests of a tree but those with a
# label matching SKIP, JOBS at a time. The tests with a label matching NEED_PCSCD queue for the one
# pcscd and its two readers; as root they run in groups side by side instead, each group in
# namespaces of its own with a pcscd of its own (scripts/private-bench.sh), beside the other tests.
# Otherwise one run on the machine's pcscd. DUNVALE_PCSC_GROUPS sets the number of groups (default
# half the cores). (Several -LE options of ctest must all match: one regex each.)
# Some tests run last, alone, and the background build (process group $paused, if set) stops
# meanwhile:
# those that race threads (label "threads"), whose threads hand work to each other thousands of
# times and wait out a scheduler slice at each hand-over when every core is taken (the slot-event
# storm on two cores: 1 s alone, 50 s and as many seconds of CPU beside two busy loops, even at
# nice 19), and, as root, those that start their own pcscd (*_ownpcscd_test) and check that no
# call stalls.
# signal_build SIGNAL PID: the process group PID leads and every process under PID (ninja gives
# each compiler a group of its own). Those under it are listed before and after, as ninja may
# start one meanwhile or, ended, leave its compilers to init.
signal_build() {
  local before p
  before=$(build_processes "$2")
  kill -"$1" -- -"$2" 2>/dev/null || true
  for p in $before $(build_processes "$2"); do
    kill -"$1" "$p" 2>/dev/null || true
  done
}
build_processes() {
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$c"
    build_processes "$c"
  done
}
run_tests() {
  local dir=$1 pcsc=$2 skip=$3 n=$4
  shift 4
  local common=(--test-dir "$dir" --output-on-failure --timeout 300)
  local alone='^threads$' own='_ownpcscd_test$' rc=0
  if [ "$(id -u)" -ne 0 ]; then
    ctest "${common[@]}" -j "$n" -LE "($skip)|($alone)" "$@" || rc=1
  else
    local groups=${DUNVALE_PCSC_GROUPS:-$(( (jobs + 1) / 2 ))} logs pids=() i f
    [ "$groups" -ge 2 ] || groups=2
    logs=$(mktemp -d)
    ctest "${common[@]}" -j "$n" -LE "($pcsc)|($skip)|($alone)" -E "$own" "$@" >"$logs/other.log" 2>&1 &
    pids+=($!)
    # Each group's virtual displays start apart from the others' (scripts/shot.sh): the xvfb lock
    # holds within one ctest only, and two "xvfb-run -a" side by side can pick the same free one.
    for ((i = 1; i <= groups; i++)); do
      ZEDKA_SHOT_DISPLAY=$((100 + 20 * i)) "$here/scripts/private-bench.sh" ctest "${common[@]}" -j 2 -L "$pcsc" -LE "$skip" -E "$own" \
        -I "$i,,$groups" "$@" >"$logs/pcsc$i.log" 2>&1 &
      pids+=($!)
    done
    for i in "${pids[@]}"; do
      wait "$i" || rc=1
    done
    for f in "$logs"/other.log "$logs"/pcsc*.log; do
      echo "== $dir: $(basename "$f" .log)"
      cat "$f"
    done
    rm -rf "$logs"
  fi
  echo "== $dir: alone"
  [ -z "${paused:-}" ] || signal_build STOP "$paused"
  ctest "${common[@]}" -L "$alone" -LE "$skip" "$@" || rc=1
  if [ "$(id -u)" -eq 0 ]; then
    ctest "${common[@]}" -LE "$skip" -R "$own" "$@" || rc=1
  fi
  [ -z "${paused:-}" ] || signal_build CONT "$paused"
  return $rc
}

# A test that fails is run once more before the run counts it as failed. A test
# that needed the second run still shows its first failure.
retry=(--repeat until-pass:2)

# The sanitizer tree builds in the background at the lowest priority while the normal tree
# builds and its tests run: it takes only what they leave idle (a link that waits for the
# last objects, tests that wait on a reader or a timer). Its log follows the normal tree's
# tests. It runs in a process group of its own, so that an early exit ends it whole, but in
# this session: a new session gets a scheduling group of its own, whose share its nice value
# does not lower. A failing test of one tree does not stop the other's.
asan_log=$(mktemp)
set -m
CMAKE_ARGS="-DDUNVALE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DDUNVALE_SANITIZE=address,undefined" \
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs nice -n 19 "$here/scripts/setup.sh" "$here/build-asan" \
  </dev/null >"$asan_log" 2>&1 &
asan_build=$!
set +m
# A stopped process takes SIGTERM when it continues.
trap 'signal_build TERM "$asan_build"; signal_build CONT "$asan_build"; rm -f "$asan_log"' EXIT

rc=0
# The folders' include order: a header included from a layer above fails the run.
python3 "$here/scripts/layer-check.py" || rc=1

CMAKE_ARGS="-DDUNVALE_WERROR=ON" "$here/scripts/setup.sh" "$here/build"
paused=$asan_build run_tests "$here/build" '^(pcsc|external)$' '^$' "$jobs" "${retry[@]}" || rc=1

echo "== build-asan: build"
asan_rc=0
wait "$asan_build" || asan_rc=$?
trap 'rm -f "$asan_log"' EXIT
cat "$asan_log"
[ "$asan_rc" -eq 0 ] || exit 1

# Sanitizer tests wait on their servers, readers and timers for longer: with as many at a time
# as cores, a seventh of the cores' time went idle. Twice as many fill it.
# DUNVALE_ASAN_TEST_JOBS sets how many.
# Tests labelled "external" load the module into outside programs, which do not
# carry the sanitizer runtime; they run in the normal build only.
# intercept_tls_get_addr=0: the runtime's guess at where a dlopened library's thread-local
# block starts can take an allocator header for glibc's, and the exit scan then reads from
# near address zero ("Tracer caught signal 11"). The dynamic loader's blocks are roots anyway.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_tests "$here/build-asan" '^pcsc$' '^external$' "${DUNVALE_ASAN_TEST_JOBS:-$((jobs * 2))}" "${retry[@]}" || rc=1
exit $rc
