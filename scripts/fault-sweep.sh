#!/usr/bin/env bash
# A road of zedka tried with the card failing at each of its writes, as a new user meets it: the
# card refuses its N-th write (refuse) or leaves the reader right after it (pull), each N in a
# pcscd of its own (scripts/private-bench.sh), zedka driven through zedka-shot. Afterwards: a
# success line with a complete, usable result, or an error box and no success line; no key or
# certificate without ID on the card; and, after an error, the card back in without the fault and
# the road tried again: it ends well, with no other key pair (and no second request for a
# certificate the server issued in the first try). Too long for CI: a developer's check.
#   scripts/fault-sweep.sh [-j JOBS] [--timeout S] [--out DIR] ROAD refuse|pull [N|N-M ...]
# enrol: the hardware self-enrolment of the order 12-3456-7890 on the Java Card v2 demo token
#   against the loopback test enrolment server (writes 1-54 by default);
# init: Initialize Token on the blank Java Card v2 applet, retried as the menu offers it
#   (Initialize Token, else Wipe Token with the PUK) (writes 1-32);
# renew: after a self-enrolment without fault, the renewal of its digital ID (order 12-3456-7892),
#   retried with the password the box names: the passphrase the run defined, or the order's (1-30);
# import: Import Digital ID of a PKCS#12 file of its own onto the demo token (1-30);
# wipe: Wipe Token of the demo token (PUK 87654321), retried as the init road (1-37);
# pin, unblock: Manage PIN/PUK's change of the user PIN 1234 to 5678 / its unblocking with the
#   PUK to 5678 (1-6); label: Edit Label of the data object "Greeting" to "Renamed" (1-6).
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
  sed -n '9,25p' "$self" >&2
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
    [ "$road" = init ] || [ "$road" = wipe ] ||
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
  elif lines_of STATUSLOG '' "$1/dump.txt" | grep -q 'is removed\.$'; then
    # The card left before the road asked anything: its dialog closed, the status line says why.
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
    sed 's/ on the token (\([0-9]*\) expected).*/ on the token (\1 expected)/' | paste -sd, -
}
issued() { grep -ls 'type="endUser"' e/requests/*-ImportPKCS10-reply.xml | wc -l; }
asked() {
  local requests=(e/requests/*-ImportPKCS10.xml)
  [ -e "${requests[0]}" ] && echo "${#requests[@]}" || echo 0
}

# shot_try TRY ACT [zedka-shot options --] STEP...: zedka-shot through the window slot ACT.
shot_try() {
  local try=$1 act=$2 options=()
  shift 2
  if [ "${1:-}" = --with ]; then
    shift
    while [ "$1" != -- ]; do options+=("$1") && shift; done
    shift
  fi
  printf '%s\n' "$@" | timeout 300 "$src/scripts/shot.sh" "$try" --act "$act" "${options[@]}" --log "$try.log" \
    --script - > "$try.out" 2>&1 || true
}

# The renewal of the self-enrolled digital ID; the password the box of the try before names.
renew_password=demo123
renew_try() {
  shot_try "$1" on_renewalRadioButton_clicked --with --set "PREFIXES_TEVRA/12_CERT=$url" -- \
    "SelfEnrollment: type reqId=12-3456-7892; type password=$renew_password; press okButton" \
    'QSelectTokenDialog: press okButton' 'QLoginDialog: type PINEdit=1234; press okButton' \
    'QSelectDigitalIDDialog: pick digitalIDsComboBox=Ana Souza:7; press okButton' \
    "QDefinePassphrase: type newPassword=$2; type confirmPassword=$2; press okButton" \
    'ShowPersonalDataDialog: press okButton'
}
renew_first() { renew_try "$1" renew42; }
renew_retry() {
  # As the box says: the passphrase the first try defined, when it replaced the order's password.
  boxes first | grep -q 'replaced the order.s password with the passphrase' && renew_password=renew42
  renew_try "$1" renew43
}
# The self-enrolled certificate's ID, read before the renewal.
enrolled_id=
# shellcheck disable=SC2154 # $id: read_enrolled's
renew_usable() {
  {
    pkcs11-tool --module "$module" -O --type cert > certs.txt 2>&1
    id=$(awk -v old="$enrolled_id" '/subject:.*CN=Ana Souza:7/ { found = 1 }
      found && /ID:/ { found = 0; if ($2 != old) { print $2; exit } }' certs.txt)
    if [ -z "$id" ]; then
      echo "no renewed certificate of CN=Ana Souza:7"
      false
    else
      pkcs11-tool --module "$module" --read-object --type cert --id "$id" -o renewed.der > /dev/null 2>&1 &&
        openssl x509 -inform DER -in renewed.der -out renewed.pem &&
        key_pair_of "$id" renewed.pem && only_pairs "$id" 3
    fi
  } > "usable-$1.txt" 2>&1 ||
    grep -E '^(no |the |CA |pkcs11-tool|[0-9]+ of )' "usable-$1.txt" |
    sed 's/ on the token (\([0-9]*\) expected).*/ on the token (\1 expected)/' | paste -sd, -
}

# Import Digital ID of the road's PKCS#12 file (road.p12, CN=Road User, password road-pw).
import_try() {
  shot_try "$1" onMenu_Object_ImportDigitalID 'QLoginDialog: type PINEdit=1234; press okButton' \
    "QImportDigitalIDDialog: choose fileButton=$PWD/road.p12; type passwordEdit=road-pw; press okButton"
}
# road_id: the ID of the token's certificate of CN=Road User, or nothing.
road_id() {
  pkcs11-tool --module "$module" -O --type cert 2> /dev/null |
    awk '/subject:.*CN=Road User/ { found = 1 } found && /ID:/ { print $2; exit }'
}
import_usable() {
  local id n
  id=$(road_id)
  [ -n "$id" ] || { echo "no certificate of CN=Road User" && return; }
  pkcs11-tool --module "$module" -O --login --pin 1234 > "usable-$1.txt" 2>&1
  awk -v id="$id" '/^Private Key Object/ { inside = 1; next } /Object;/ { inside = 0 }
    inside && $1 == "ID:" && $2 == id { found = 1 } END { exit !found }' "usable-$1.txt" ||
    { echo "the certificate of CN=Road User has no private key of its ID $id" && return; }
  echo "signed by the road's key" > road.data
  pkcs11-tool --module "$module" --login --pin 1234 --sign --id "$id" -m SHA256-RSA-PKCS -i road.data \
    -o road.sig > road.sign.out 2>&1 || { echo "pkcs11-tool --sign: $(tail -n 1 road.sign.out)" && return; }
  openssl x509 -in road.pem -noout -pubkey > road.pub
  [ "$(openssl dgst -sha256 -verify road.pub -signature road.sig road.data 2>&1)" = "Verified OK" ] ||
    echo "the key $id does not sign for the certificate of CN=Road User"
  n=$(grep -c '^Private Key Object' "usable-$1.txt" || true)
  [ "$n" = 2 ] || echo "$n private keys on the token (the demo key and the road's expected)"
}

# Manage PIN/PUK: the user PIN changed from 1234, or unblocked with the PUK, to 5678.
pin_try() {
  shot_try "$1" onMenu_Token_ManagePINPUK 'QManageLoginDialog: check changePINRadioButton; press okButton' \
    'QChangeLoginDialog: type PINEdit=1234; type newPINEdit=5678; type confirmNewPINEdit=5678; press okButton'
}
unblock_try() {
  # A PIN to unblock: three wrong ones (a VERIFY is no write; the card forgets them when pulled).
  local _
  for _ in 1 2 3; do pkcs11-tool --module "$module" --login --pin 0000 -O > /dev/null 2>&1 || true; done
  shot_try "$1" onMenu_Token_ManagePINPUK 'QManageLoginDialog: check unblockPINRadioButton; press okButton' \
    'QChangeLoginDialog: type PINEdit=87654321; type newPINEdit=5678; type confirmNewPINEdit=5678; press okButton'
}
pin_usable() {
  pkcs11-tool --module "$module" --login --pin 5678 -O > "login-$1.txt" 2>&1 ||
    echo "no login with the new PIN: $(grep -v '^warning' "login-$1.txt" | tail -n 1)"
}

# Edit Label of the data object, found by the label it has now.
label_try() {
  local now=Greeting
  grep -q "label: *'Renamed'" objects-first.txt 2> /dev/null && now=Renamed
  shot_try "$1" onMenu_Object_EditLabel --with --show objects --select "$now" -- \
    'QLoginDialog: type PINEdit=1234; press okButton' \
    'QEditLabelDialog: clear labelEdit; type labelEdit=Renamed; press okButton'
}
label_usable() {
  pkcs11-tool --module "$module" -O > "labels-$1.txt" 2>&1
  grep -q "label: *'Renamed'" "labels-$1.txt" || echo "no object labelled Renamed"
  ! grep -q "label: *'Greeting'" "labels-$1.txt" || echo "an object still labelled Greeting"
}

# checked TRY: what a try's box says against the card: a change the card holds is not said to have
# failed unless the box says it may have gone in; a digital ID's certificate is not left without its
# key unless the box says how it is completed.
checked() {
  local box
  box=$(boxes "$1" | paste -sd'|' -)
  [ -n "$box" ] || return 0
  case $road in
  label)
    grep -q "label: *'Renamed'" "objects-$1.txt" && ! grep -q 'may have been written' <<< "$box" &&
      echo "the new label is on the card, but the box says it failed"
    ;;
  pin | unblock)
    pkcs11-tool --module "$module" --login --pin 5678 -O > /dev/null 2>&1 &&
      echo "the new PIN is on the card, but the box says it failed"
    ;;
  import)
    local id
    id=$(road_id)
    [ -n "$id" ] && ! awk -v id="$id" '/^Private Key Object/ { inside = 1; next } /Object;/ { inside = 0 }
      inside && $1 == "ID:" && $2 == id { found = 1 } END { exit !found }' "objects-$1.txt" &&
      ! grep -q 'import the Digital ID again' <<< "$box" &&
      echo "the certificate of CN=Road User is on the card without its key"
    ;;
  esac
  # A box names the cause of a code it gives: no bare "Device error" nor "Operation failed (0x".
  grep -qE 'Device error \(0x|Operation failed \(0x|Digital ID \(0x|Error: \(0x' <<< "$box" &&
    echo "a box without its cause: $box"
  return 0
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

wipe_try() { init_try "$1" onMenu_Token_WipeToken "${wipe_steps[@]}"; }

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
  # Each road and kind its own hundred of display numbers.
  local roads=(enrol init renew import wipe pin unblock label) base=0 i
  for i in "${!roads[@]}"; do [ "${roads[$i]}" = "$road" ] && base=$((200 + i * 200)); done
  [ "$kind" = refuse ] || base=$((base + 100))
  export ZEDKA_SHOT_DISPLAY=$((base + n))
  module=$build/lib/libdunvalep11.so.3
  bench start > "$dir/bench.out" 2>&1
  local fault=()
  [ "$n" = 0 ] || { [ "$kind" = refuse ] && fault=(--refuse-write "$n") || fault=(--pull-after "$n"); }
  local first reasons=() reason
  case $road in
  enrol | renew)
    # shellcheck disable=SC2034 # enrol_work.sh's
    ENROL_KEEP=$dir/work
    # shellcheck source=desktop/ui/shot/tests/enrol_work.sh
    . "$src/desktop/ui/shot/tests/enrol_work.sh"
    success='^Your certificate.*succ?essful'
    try=enrol_try usable=enrol_usable retry=enrol_try
    if [ "$road" = renew ]; then
      try=renew_first usable=renew_usable retry=renew_retry
      # The digital ID to renew: the order 12-3456-7890 enrolled on the card without a fault.
      card_in setup "$dir/card.state"
      enrol_try setup
      read_enrolled > setup.txt 2>&1 || true
      bench card-out setup > /dev/null 2>&1 || true
      enrolled_id=$id
      [ -n "$enrolled_id" ] || { echo "$n $kind FAIL the self-enrolment before the renewal: $(ended setup)" | tee "$dir/result" && return; }
    fi
    ;;
  *)
    mkdir -p "$dir/work"
    cd "$dir/work"
    case $road in
    init | wipe)
      success='(initiali[sz]ed|wiped) succ?essful'
      try=init_try usable=init_usable retry=init_retry
      [ "$road" = init ] || try=wipe_try
      ;;
    import)
      openssl req -x509 -newkey rsa:2048 -nodes -subj '/CN=Road User' -days 30 -keyout road.key -out road.pem \
        > /dev/null 2>&1
      openssl pkcs12 -export -inkey road.key -in road.pem -passout pass:road-pw -out road.p12
      success='The Digital ID is imported successfully'
      try=import_try usable=import_usable retry=import_try
      ;;
    pin | unblock)
      success='The PIN is (changed|unlocked) successfully'
      try=${road}_try usable=pin_usable retry=${road}_try
      ;;
    label)
      success='Object label is changed successfully'
      try=label_try usable=label_usable retry=label_try
      ;;
    esac
    ;;
  esac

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
  reason=$(checked first)
  [ -z "$reason" ] || reasons+=("$reason")
  # Tried again after anything but a clean success; a certificate the server issued and the
  # token does not hold is not asked for again.
  local retried=
  if [ "$first" != success ] || [ ${#reasons[@]} -gt 0 ]; then
    local issued_before=0 asked_before=0 again before=${#reasons[@]}
    [ "$road" = enrol ] && ! grep -q 'CN=Ana Souza:7' objects-first.txt && issued_before=$(issued) asked_before=$(asked)
    [ "$road" = renew ] && [ "$(grep -c 'CN=Ana Souza:7' objects-first.txt)" -lt 2 ] &&
      issued_before=$(($(issued) - 1)) asked_before=$(asked)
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
  case $1 in
  enrol) echo 1-54 ;; init) echo 1-32 ;; renew | import) echo 1-30 ;; wipe) echo 1-37 ;;
  pin | unblock | label) echo 1-6 ;; *) return 1 ;;
  esac
}

case ${1:-} in
--one) shift && one "$@" ;;
--job) shift && sweep_job "$self" "$@" ;;
*) sweep_main "$self" "$@" ;;
esac; exit # read to here before it runs: an edit meanwhile cannot shift what runs next
