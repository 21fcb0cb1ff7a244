# shellcheck shell=bash
# Sourced by the roads tried with a failing card (the pulled-card checks, scripts/fault-sweep.sh,
# scripts/lib-fault-sweep.sh), with $src, $build and $road set: the card bench, the road's card (the
# blank applet for init, the demo token for every other road), the boxes of a dump, the objects
# left without an ID, the Initialize Token wizard's answers, and the sweeps' runs of one N each in
# a pcscd of its own.

bench() { "$src/tools/cardemu/bench/bench.sh" --dir "$build/bench" "$@"; }

# card_in NAME STATE [FAULT...]: the road's card in reader 0, its contents kept in STATE.
card_in() {
  local name=$1 args=(--reader 0 --jc2 --state "$2")
  shift 2
  [ "$road" = init ] || args+=(--pkcs15)
  bench card-in "$name" "${args[@]}" "$@" > /dev/null
}

# lines_of KIND PATTERN DUMP: the texts of the dump's lines of KIND after PATTERN, one a line.
lines_of() { sed -n "s/^$1"$'\t'"$2//p" "$3"; }
# boxes TRY: the texts of the boxes a try showed.
boxes() { lines_of BOX $'[^\t]*\t[^\t]*\t' "$1/dump.txt"; }

# objects_without_id FILE: the keys and certificates pkcs11-tool lists in FILE without an ID.
objects_without_id() {
  awk '/^[^ ]/ { if (kind != "" && !id) print kind " \"" label "\""; kind = ""; id = 0; label = "" }
    /^(Private Key|Public Key|Secret Key|Certificate) Object/ { kind = $1 " " $2 }
    kind != "" && $1 == "ID:" { id = 1 }
    kind != "" && $1 == "label:" { label = $0; sub(/^ *label: */, "", label) }
    END { if (kind != "" && !id) print kind " \"" label "\"" }' "$1"
}

# The answers of Initialize Token (label Fresh, PUK 87654321, user PIN 1234).
# shellcheck disable=SC2034 # the sourcing script's
init_steps=('QInitTokenDialog: type labelEdit=Fresh; press nextButton'
  'QInitTokenDialog: type PUKEdit=87654321; type confirmPUKEdit=87654321; type newPINEdit=1234; type confirmNewPINEdit=1234; press nextButton'
  'QInitTokenDialog: press okButton')

# --- the sweeps: each N of a road in a pcscd and folders of its own -----------------------------

# own_home DIR: HOME and the XDG folders of one N under DIR, so that no N sees another's files.
own_home() {
  mkdir -p "$1/home" "$1/run"
  chmod 700 "$1/run"
  export HOME=$1/home XDG_RUNTIME_DIR=$1/run XDG_CONFIG_HOME=$1/home/.config
  export XDG_DATA_HOME=$1/home/.local/share XDG_CACHE_HOME=$1/home/.cache
}

# expand N|N-M...: the numbers, one a line.
expand() {
  local item
  for item in "$@"; do
    case $item in
    *-*) seq "${item%-*}" "${item#*-}" ;;
    *) echo "$item" ;;
    esac
  done
}

# hold_namespace FILE JOB: once the private bench of the background JOB has written its pid to
# FILE (from inside its network namespace, where it waits for FILE.held), opens that namespace on
# the descriptor $held_ns, so that no later namespace takes its number while the sweep looks for
# what is left in it. Empty when JOB ended first.
hold_namespace() {
  local file=$1 job=$2 pid
  held_ns=
  while kill -0 "$job" 2> /dev/null; do
    if pid=$(cat "$file" 2> /dev/null) && [ -n "$pid" ]; then
      exec {held_ns}< "/proc/$pid/ns/net" 2> /dev/null || held_ns=
      : > "$file.held"
      return 0
    fi
    sleep 0.1
  done
  return 0
}

# end_namespace: ends the processes left in the namespace $held_ns holds (the private bench of a
# run cut by its time limit: its pcscd, the emulator), by their ids, and returns once they are
# gone (those that did not end on TERM within 10 s get KILL); then lets the namespace go. A
# process that ends on its own meanwhile is no failure.
end_namespace() {
  local p left tries
  [ -n "${held_ns:-}" ] || return 0
  for tries in $(seq 20) kill; do
    left=()
    for p in /proc/[0-9]*; do
      [ "$p/ns/net" -ef "/proc/self/fd/$held_ns" ] && left+=("${p#/proc/}")
    done
    [ ${#left[@]} -gt 0 ] || break
    if [ "$tries" = kill ]; then
      kill -KILL "${left[@]}" 2> /dev/null || true
    elif [ "$tries" = 1 ]; then
      kill -TERM "${left[@]}" 2> /dev/null || true
    fi
    sleep 0.5
  done
  exec {held_ns}<&-
  held_ns=
  return 0
}

# sweep_job SELF ROAD KIND N OUT: `SELF --one ROAD KIND N OUT/N` in a pcscd of its own
# (scripts/private-bench.sh; DUNVALE_SWEEP_OWN_PCSCD 1 says so to --one), at most $limit seconds;
# its line, which --one leaves in OUT/N/result.
sweep_job() {
  local self=$1 road=$2 kind=$3 n=$4 dir=$5/$4 rc attempt
  [ "${DUNVALE_PRIVATE_BENCH:-}" = 1 ] || export DUNVALE_SWEEP_OWN_PCSCD=1
  for attempt in 1 2; do
    rm -rf "$dir"
    mkdir -p "$dir"
    rc=0
    DUNVALE_PRIVATE_BENCH_NS_FILE=$dir/bench-ns timeout -k 30 "$limit" "$src/scripts/private-bench.sh" \
      "$self" --one "$road" "$kind" "$n" "$dir" > "$dir/one.out" 2>&1 &
    local job=$!
    held_ns=
    [ "${DUNVALE_PRIVATE_BENCH:-}" = 1 ] || hold_namespace "$dir/bench-ns" "$job"
    wait "$job" || rc=$?
    end_namespace
    # A bench or server that did not start on a loaded machine says nothing of the road: once more.
    [ "$attempt" = 1 ] && [ ! -s "$dir/result" ] &&
      grep -qsE 'pcscd did not start|e/server.out' "$dir/bench.out" "$dir/one.out" ||
      break
  done
  if [ ! -s "$dir/result" ]; then
    local why="ended with $rc"
    [ "$rc" = 124 ] && why="took more than $limit s"
    echo "$n $kind FAIL the sweep's run $why: $(tail -n 2 "$dir/one.out" | paste -sd' ' -)" > "$dir/result"
  fi
  cat "$dir/result"
}

# sweep SELF JOBS OUT ROAD KIND NUMBERS: JOBS Ns side by side (SELF --job), each line as it ends,
# then the lines in order and a summary; fails when one failed.
sweep() {
  local self=$1 jobs=$2 out=$3 road=$4 kind=$5 numbers=$6
  local started=$SECONDS
  # A job that ended without its line is a failed N below, never the end of the summary.
  xargs -P "$jobs" -I{} "$self" --job "$road" "$kind" {} "$out" <<< "$numbers" || true
  echo "--- $road $kind, in order ($((SECONDS - started)) s):"
  local n failed=()
  for n in $numbers; do
    [ -s "$out/$n/result" ] || echo "$n $kind FAIL the sweep's job left no result" > "$out/$n/result"
    cat "$out/$n/result"
    grep -q "^$n $kind FAIL" "$out/$n/result" && failed+=("$n")
  done
  echo "$road $kind: $(wc -w <<< "$numbers") N, ${#failed[@]} failed${failed:+: ${failed[*]}}; folders in $out"
  [ ${#failed[@]} = 0 ]
}

# sweep_main SELF [-j JOBS] [--timeout S] [--out DIR] ROAD KIND [N|N-M ...]: the sweep of the
# sourcing script, which defines usage and sweep_numbers ROAD (the road's writes; fails for a road
# it does not know). JOBS 4, S 900, DIR $build/fault-sweep/ROAD-KIND by default. Root only, for
# the pcscds; inside a bench of its own already (scripts/private-bench.sh), the Ns share it one
# after another.
sweep_main() {
  local self=$1 jobs=4 out=
  shift
  limit=900
  while [ $# -gt 0 ]; do
    case $1 in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --timeout) limit=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -*) usage ;;
    *) break ;;
    esac
  done
  [ $# -ge 2 ] || usage
  local road=$1 kind=$2 numbers
  shift 2
  case $kind in refuse | pull) ;; *) usage ;; esac
  numbers=$(sweep_numbers "$road") || usage
  [ $# = 0 ] || numbers=$*
  # shellcheck disable=SC2086 # the numbers' words
  numbers=$(expand $numbers)
  grep -qvx '[0-9]*' <<< "$numbers" && usage
  if [ "${DUNVALE_PRIVATE_BENCH:-}" = 1 ]; then
    jobs=1
  elif [ "$(id -u)" -ne 0 ]; then
    echo "${self##*/}: needs root (scripts/private-bench.sh)" >&2
    exit 1
  fi
  out=${out:-$build/fault-sweep/$road-$kind}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  export limit
  sweep "$self" "$jobs" "$out" "$road" "$kind" "$numbers"
}
