#!/usr/bin/env bash
# A road of zedka tried with the card failing at each of its writes, as a new user meets it: the
# card refuses its N-th write (refuse) or leaves the reader right after it (pull), each N in a
# pcscd of its own (scripts/private-bench.sh), zedka driven through zedka-shot. Afterwards: a
# success line with a complete, usable result, or an error box and no success line; no key or
# certificate without ID on the card; and, after an error, the card back in without the fault and
# the road tried again: it ends well, with no other key pair (and no second request for a
# certificate the server issued in the first try). Too long for CI: a developer's check.
#   scripts/fault-sweep.sh [-j JOBS] [--timeout S] [--out DIR] enrol|init refuse|pull [N|N-M ...]
# enrol: the hardware self-enrolment of the order 12-3456-7890 on the Java Card v2 demo token
#   against the loopback test enrolment server (writes 1-54 by default);
# init: Initialize Token on the blank Java Card v2 applet, retried as the menu offers it
#   (Initialize Token, else Wipe Token with the PUK) (writes 1-32).
# N 0 runs the road without a fault. One line per N, "N refuse|pull OK|FAIL what", as each ends,
# then the lines in order and a summary; exit 1 when one failed. JOBS (4) Ns run side by side,
# each at most S seconds (900); DIR (build/fault-sweep/ROAD-KIND) keeps each N's dumps, logs and
# object lists in DIR/N. Uses the build of this tree ($DUNVALE_BUILD_DIR, else build/): zedka-shot,
# the module, the emulator, the bench probe and the enrolment server. Root only.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${DUNVALE_BUILD_DIR:-$src/build}
self=$src/scripts/fault-sweep.sh

usage() {
  sed -n '9,18p' "$self" >&2
  exit 2
}

# shellcheck source=desktop/ui/shot/tests/card_road.sh
. "$src/desktop/ui/shot/tests/card_road.sh"

# The answers of Wipe Token, the init road's other way back (PUK 87654321, user PIN 1234).
wipe_steps=('QInitTokenDialog: press nextButton'
  'QInitTokenDialog: type PUKEdit=87654321; type newPINEdit=1234; type confirmNewPINEdit=1234; press okButton')

# --- one N, inside a bench of its own ---------------------------------------------------------

# successes TRY: the try's status lines that say it succeeded.
successes() { lines_of STATUSLOG '' "$1/dump.txt" | grep -E "$success" || true; }

# The card's objects after a try (objects-TRY.txt); what is left without an ID, as a reason. A
# token without the user PIN is listed without a login; one the init road left unreadable holds none.
leftovers() {
  pkcs11-tool --module "$module" -O --login --pin 1234 > "objects-$1.txt" 2>&1 ||
    pkcs11-tool --module "$module" -O > "objects-$1.txt" 2>&1 || {
    [ "$road" = init ] ||
      echo "the card's objects cannot be listed after $1: $(grep -v '^warning' "objects-$1.txt" | tail -n 2 | paste -sd' ')"
    return
  }
  local left
  left=$(objects_without_id "objects-$1.txt" | paste -sd, -)
  [ -z "$left" ] || echo "without ID after $1: $left"
}

# said TRY: the boxes and success lines of a try.
said() {
  local box ok
  box=$(boxes "$1" | paste -sd'|' -)
  ok=$(successes "$1" | paste -sd'|' -)
  echo "${box:+box \"$box\"}${ok:+${box:+ and }success \"$ok\"}"
}

# ended TRY: how a try ended, as "success", "box" or a reason it is neither.
ended() {
  local box ok said
  box=$(boxes "$1")
  ok=$(successes "$1")
  said=$(said "$1")
  if grep -q '^TIMEOUT' "$1/dump.txt" 2> /dev/null; then
    echo "zedka-shot timed out${said:+ after $said}"
  elif [ ! -s "$1/dump.txt" ]; then
    echo "no dump: $(tail -n 3 "$1.out" | paste -sd' ' -)"
  elif [ -n "$box" ] && [ -n "$ok" ]; then
    echo "a box and a success line"
  elif [ -n "$ok" ]; then
    echo success
  elif [ -n "$box" ]; then
    echo box
  else
    echo "neither a box nor a success line: $(lines_of STATUSLOG '' "$1/dump.txt" | paste -sd'|' -)"
  fi
}

# enrol_try TRY: the self-enrolment once; usable: the result is complete (the reason otherwise).
enrol_try() { self_enrol "$1" 'CertificatePassword: type lineEdit=demo123; press okButton' || true; }
# shellcheck disable=SC2154 # $id: read_enrolled's
enrol_usable() {
  { read_enrolled && key_pair_of "$id" ana.pem && cas_on_token && only_pairs "$id"; } > "usable-$1.txt" 2>&1 ||
    grep -E '^(no |the |CA |pkcs11-tool|[0-9]+ of )' "usable-$1.txt" |
    sed 's/ on the token (the demo pair.*/ on the token/' | paste -sd, -
}
issued() { grep -ls 'type="endUser"' e/requests/*-ImportPKCS10-reply.xml | wc -l; }
asked() {
  local requests=(e/requests/*-ImportPKCS10.xml)
  [ -e "${requests[0]}" ] && echo "${#requests[@]}" || echo 0
}

# init_try TRY [ACT STEP...]: a token wizard once (Initialize Token by default).
init_try() {
  local try=$1 act=${2:-onMenu_Token_InitializeToken}
  shift 2 || shift
  [ $# -gt 0 ] || set -- "${init_steps[@]}"
  printf '%s\n' "$@" | timeout 300 "$src/scripts/shot.sh" "$try" --act "$act" --log "$try.log" --script - \
    > "$try.out" 2>&1 || true
}
init_usable() {
  pkcs11-tool --module "$module" -L > "slots-$1.txt" 2>&1
  local flags
  flags=$(sed -n '0,/token flags/s/^ *token flags *: //p' "slots-$1.txt")
  case "$flags" in
  *"token initialized"*"PIN initialized"*) ;;
  *) echo "token flags \"$flags\"" && return ;;
  esac
  pkcs11-tool --module "$module" --login --pin 1234 -O > "login-$1.txt" 2>&1 ||
    echo "no login with the new PIN: $(grep -v '^warning' "login-$1.txt" | tail -n 1)"
}

# The retry of the init road as the menu offers it: Initialize Token, else Wipe Token.
init_retry() {
  init_try retry
  if grep -qE $'^ACT\t[^\t]*\t[^\t]*\t(disabled|absent)' retry/dump.txt; then
    mv retry retry-init
    init_try retry onMenu_Token_WipeToken "${wipe_steps[@]}"
  fi
}

one() {
  road=$1 kind=$2 n=$3 dir=$4
  own_home "$dir"
  export ZEDKA_BUILD=$build DUNVALE_BUILD_DIR=$build DEBUG_KELMO_DEV=1
  # Each N's virtual display its own, whatever runs beside it.
  local base
  case $road-$kind in
  enrol-refuse) base=200 ;; enrol-pull) base=300 ;; init-refuse) base=400 ;; *) base=500 ;;
  esac
  export ZEDKA_SHOT_DISPLAY=$((base + n))
  module=$build/lib/libdunvalep11.so.3
  bench start > "$dir/bench.out" 2>&1
  local fault=()
  [ "$n" = 0 ] || { [ "$kind" = refuse ] && fault=(--refuse-write "$n") || fault=(--pull-after "$n"); }
  if [ "$road" = enrol ]; then
    # shellcheck disable=SC2034 # enrol_work.sh's
    ENROL_KEEP=$dir/work
    # shellcheck source=desktop/ui/shot/tests/enrol_work.sh
    . "$src/desktop/ui/shot/tests/enrol_work.sh"
    success='^Your certificate.*succ?essful'
    try=enrol_try usable=enrol_usable retry=enrol_try
  else
    mkdir -p "$dir/work"
    cd "$dir/work"
    success='(initiali[sz]ed|wiped) succ?essful'
    try=init_try usable=init_usable retry=init_retry
  fi

  local first reasons=() reason
  card_in first "$dir/card.state" "${fault[@]}"
  $try first
  bench card-out first > /dev/null 2>&1 || true
  card_in again "$dir/card.state"
  first=$(ended first)
  case $first in
  success)
    reason=$($usable first)
    [ -z "$reason" ] || reasons+=("success line but $reason")
    ;;
  box) ;;
  *) reasons+=("$first") ;;
  esac
  reason=$(leftovers first)
  [ -z "$reason" ] || reasons+=("$reason")
  # Tried again after anything but a clean success; a certificate the server issued and the
  # token does not hold is not asked for again.
  local retried=
  if [ "$first" != success ] || [ ${#reasons[@]} -gt 0 ]; then
    local issued_before=0 asked_before=0 again before=${#reasons[@]}
    [ "$road" = enrol ] && ! grep -q 'CN=Ana Souza:7' objects-first.txt && issued_before=$(issued) asked_before=$(asked)
    $retry retry
    again=$(ended retry)
    if [ "$again" != success ]; then
      [ "$again" != box ] || again=$(said retry)
      reasons+=("retry: $again")
    else
      reason=$($usable retry)
      [ -z "$reason" ] || reasons+=("retry: $reason")
    fi
    if [ "$issued_before" -gt 0 ] && [ "$(asked)" != "$asked_before" ]; then
      reasons+=("retry: the issued certificate was not offered again (ImportPKCS10 asked again)")
    fi
    reason=$(leftovers retry)
    [ -z "$reason" ] || reasons+=("$reason")
    retried="retry ended well"
    [ ! -d retry-init ] || retried="retry through Wipe Token ended well"
    [ ${#reasons[@]} = "$before" ] || retried=
  fi
  local told
  told=$(said first | sed 's|"/[^"]*/kept-certificates/\([^"]*\)"|"…/\1"|g' | cut -c1-160)
  if [ ${#reasons[@]} -gt 0 ]; then
    reason=$(printf '%s; ' "${reasons[@]}")
    echo "$n $kind FAIL ${reason%; } [first: ${told:-nothing}${retried:+; $retried}]" | tee "$dir/result"
  else
    echo "$n $kind OK first: $told${retried:+; $retried}" | tee "$dir/result"
  fi
}

# --- the sweep --------------------------------------------------------------------------------

# The road's writes, swept when no N is given.
sweep_numbers() {
  case $1 in enrol) echo 1-54 ;; init) echo 1-32 ;; *) return 1 ;; esac
}

case ${1:-} in
--one) shift && one "$@" ;;
--job) shift && sweep_job "$self" "$@" ;;
*) sweep_main "$self" "$@" ;;
esac; exit # read to here before it runs: an edit meanwhile cannot shift what runs next
