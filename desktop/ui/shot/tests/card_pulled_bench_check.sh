#!/usr/bin/env bash
# The emulated card pulled half way through a road, then put back as it was left and the
# road tried again, as a new user would (reader 0, its contents kept in a state file):
#   card_pulled_bench_check.sh SRC BUILD enrol N...
#     the hardware self-enrolment of 12-3456-7890 on the demo token, the card pulled right
#     after its N-th write (a write of the key-pair generation): one box saying the token was
#     removed; back in, no key without an ID; the same order again ends enrolled, with the
#     demo pair and the new one only.
#   card_pulled_bench_check.sh SRC BUILD init N...
#     Initialize Token on the blank applet, the card pulled after its N-th write (before the
#     user PIN is set): the box says the token was removed; back in, the token line says
#     "PIN not set" and Initialize Token is offered; that initialisation ends with a user
#     PIN that logs in.
set -euo pipefail
src=$1
build=$2
road=$3
shift 3
export ZEDKA_BUILD=$build DUNVALE_BUILD_DIR=$build DEBUG_KELMO_DEV=1
module=$build/lib/libdunvalep11.so.3
if [ "$road" = enrol ]; then
  . "$src/desktop/ui/shot/tests/enrol_work.sh"
else
  work=$(mktemp -d)
  cd "$work"
  trap 'rm -rf "$work"' EXIT
fi
fail=0
complain() {
  echo "$*"
  fail=1
}
# shellcheck source=desktop/ui/shot/tests/card_road.sh
. "$src/desktop/ui/shot/tests/card_road.sh"
said() { boxes "$1" | paste -sd'|'; }

enrol() { self_enrol "$@" || complain "shot.sh ended with $?: $(cat "$1.out")"; }
initialize() { # initialize FOLDER: Initialize Token with PUK 87654321 and user PIN 1234
  printf '%s\n' "${init_steps[@]}" |
    timeout 300 "$src/scripts/shot.sh" "$1" --act onMenu_Token_InitializeToken --log "$1.log" --script - \
      > "$1.out" 2>&1 || complain "shot.sh ended with $?: $(cat "$1.out")"
}
keys_without_id() { objects_without_id "$1" | grep -E '^(Private|Public) Key' || true; }

for n in "$@"; do
  export XDG_DATA_HOME=$work/data-$n
  card_in "cut-$n" "$work/card-$n.state" --pull-after "$n"
  if [ "$road" = enrol ]; then
    enrol "first-$n"
  else
    initialize "first-$n"
  fi
  case $(said "first-$n") in
  *"was removed"*) ;;
  *) complain "$n: the box: $(said "first-$n")" ;;
  esac
  grep -q $'^STATUSLOG\t.*succ\?essful' "first-$n/dump.txt" &&
    complain "$n: a success line: $(grep $'^STATUSLOG' "first-$n/dump.txt")"
  bench card-out "cut-$n" > /dev/null 2>&1 || true
  card_in "back-$n" "$work/card-$n.state"

  if [ "$road" = enrol ]; then
    pkcs11-tool --module "$module" -O --login --pin 1234 > "left-$n.txt" 2>&1 ||
      complain "$n: pkcs11-tool: $(cat "left-$n.txt")"
    [ -z "$(keys_without_id "left-$n.txt")" ] ||
      complain "$n: keys without an ID on the token: $(keys_without_id "left-$n.txt" | paste -sd,)"
    enrol "again-$n" 'CertificatePassword: type lineEdit=demo123; press okButton'
    if grep -q $'^BOX\t' "again-$n/dump.txt"; then complain "$n: a box in the retry: $(said "again-$n")"; fi
    grep -qxF $'STATUSLOG\tYour certificate chain was imported successfully' "again-$n/dump.txt" ||
      complain "$n: the retry did not end enrolled: $(grep $'^STATUSLOG' "again-$n/dump.txt")"
    if read_enrolled > "enrolled-$n.txt"; then
      key_pair_of "$id" ana.pem || fail=1
      only_pairs "$id" || fail=1
    else
      complain "$n: $(cat "enrolled-$n.txt")"
    fi
  else
    timeout 300 "$src/scripts/shot.sh" "back-$n" > "back-$n.out" 2>&1 || complain "shot.sh: $(cat "back-$n.out")"
    grep -qP '^TOKEN\t0xcd01\t0x[0-9a-f]+\tFresh\tPIN not set$' "back-$n/dump.txt" ||
      complain "$n: the token line: $(grep $'^TOKEN' "back-$n/dump.txt" | head -n 1)"
    initialize "again-$n"
    grep -qxF $'ACT\tonMenu_Token_InitializeToken\tInitialize Token\tenabled' "again-$n/dump.txt" ||
      complain "$n: $(grep $'^ACT' "again-$n/dump.txt")"
    if grep -q $'^BOX\t' "again-$n/dump.txt"; then complain "$n: a box: $(said "again-$n")"; fi
    pkcs11-tool --module "$module" -L > "slots-$n.txt" 2>&1
    grep -q 'token flags.*token initialized.*PIN initialized' "slots-$n.txt" ||
      complain "$n: token flags afterwards: $(grep 'token flags' "slots-$n.txt" | head -n 1)"
    pkcs11-tool --module "$module" --login --pin 1234 -O > "login-$n.txt" 2>&1 ||
      complain "$n: no login with the new PIN: $(grep -v '^warning' "login-$n.txt" | tail -n 1)"
  fi
  bench card-out "back-$n" > /dev/null 2>&1 || true
  [ "$fail" = 0 ] || { cat "first-$n/dump.txt" "again-$n/dump.txt"; break; }
done
exit "$fail"
