#!/usr/bin/env bash
# The hardware self-enrolment and the renewal on the Java Card v2 demo token in reader 0 (its
# contents kept in a state file), the card pulled while a dialog of the road waits, as a new user
# would: put back before the answer, the login box comes back saying the token was removed and,
# with the PIN, the order goes on to its certificate (no box); left out, one box names the removal
# and, once a key pair was made, that pair, which the next enrolment removes; pulled before a token
# was chosen, one box names the removal, or the chooser asks when another token is in. A run whose login
# another program ended and whose login box is cancelled names its pair the same way.
#   enrolment_pulled_bench_check.sh SRC BUILD
set -euo pipefail
src=$1
build=$2
road=enrol
export ZEDKA_BUILD=$build DUNVALE_BUILD_DIR=$build DEBUG_KELMO_DEV=1
. "$src/desktop/ui/shot/tests/enrol_work.sh"
module=$build/lib/libdunvalep11.so.3
slot=52481 # 0xcd01, reader 0
fail=0
complain() {
  echo "$*"
  fail=1
}
. "$src/desktop/ui/shot/tests/pin_elsewhere.sh"
# shellcheck source=desktop/ui/shot/tests/card_road.sh
. "$src/desktop/ui/shot/tests/card_road.sh"
state=$work/card.state
bench_sh="$src/tools/cardemu/bench/bench.sh --dir $build/bench"
card=0
card_in "demo-$card" "$state"
# The driver's steps that pull the card (out) and put it back as it was (back), while a dialog waits.
out() { echo "run $bench_sh card-out demo-$card > /dev/null 2>&1"; }
back() {
  echo "run $bench_sh card-out demo-$card > /dev/null 2>&1 && $bench_sh card-in demo-$((card + 1)) --reader 0 --jc2 --pkcs15 --state $state > /dev/null 2>&1"
}
again() { # the card back in after a road that left it out
  card=$((card + 1))
  card_in "demo-$card" "$state"
}
removed_line='The token was removed from the reader, and your login went with it. Enter the PIN again.'
pair_note='stays on the token without a certificate; the next enrolment on this token removes it.'
# turns_of NAME: the dialogs a try met, in order, comma-separated.
# shellcheck disable=SC2010 # the driver's picture names are its own
turns_of() { ls "$1" | grep '^dialog-' | sed 's/^dialog-[0-9]*-//; s/\.png$//' | paste -sd, || true; }
check_back() { # check_back NAME TURNS TURN: those turns, the login of TURN saying why, no box, done
  local turns
  turns=$(turns_of "$1")
  [ "$turns" = "$2" ] || complain "$1: turns $turns"
  grep -q $'^WIDGET\t'"$3"$'\t.*'"$removed_line" "$1/dump.txt" ||
    complain "$1: the login of turn $3 does not say the token was removed: $(grep $'^WIDGET\t'"$3"$'\t' "$1/dump.txt")"
  if grep -q $'^BOX\t' "$1/dump.txt"; then complain "$1: a box: $(boxes "$1" | paste -sd'|')"; fi
  if grep -qF -e 'PIN was changed' -e 'contact your RA' "$1/dump.txt"; then
    complain "$1: $(grep -F -e 'PIN was changed' -e 'contact your RA' "$1/dump.txt")"
  fi
  for line in $'STATUSLOG\tYour certificate was imported successfully' $'WAITS\t0' $'RUNS\t0'; do
    grep -qxF "$line" "$1/dump.txt" || complain "$1: missing in the dump: $line"
  done
}
check_box() { # check_box NAME PATTERN...: one box, holding each PATTERN; a removal's names no PIN change
  local name=$1 said pattern
  shift
  said=$(boxes "$name" | paste -sd'|')
  [ "$(boxes "$name" | wc -l)" = 1 ] || complain "$name: boxes: $said"
  for pattern in "$@"; do
    grep -qF -- "$pattern" <<< "$said" || complain "$name: the box lacks \"$pattern\": $said"
  done
  if grep -qF 'removed' <<< "$said" && grep -qF -e 'PIN was changed' -e 'PUK' <<< "$said"; then
    complain "$name: a false cause: $said"
  fi
}

enrol_to() { # enrol_to NAME STEP...: the self-enrolment of the order 12-3456-7890 up to its personal data
  local name=$1
  shift
  printf '%s\n' 'SelfEnrollment: type reqId=12-3456-7890; type password=demo123; press okButton' "$@" |
    timeout 300 "$src/scripts/shot.sh" "$name" --act on_selfEnrollRadioButton_clicked \
      --set "PREFIXES_TEVRA/12_CERT=$url" --log "$name.log" --script - > "$name.out" 2>&1
}

# p: the card pulled while the self-enrolment's personal data wait, and left out: one box names the
# removal, no empty token chooser.
enrol_to p "ShowPersonalDataDialog: $(out); press okButton" || true
check_box p 'was removed'
[ "$(turns_of p)" = SelfEnrollment,ShowPersonalDataDialog,QMessageDialog ] || complain "p: turns $(turns_of p)"
grep -qxF $'RUNS\t0' p/dump.txt || complain "p: the run did not end"
again

# q: the same with another token in reader 1: the chooser asks, the run does not take that card.
bench card-in other --reader 1 --jc2 --pkcs15 --state "$work/other.state" > /dev/null
enrol_to q "ShowPersonalDataDialog: $(out); press okButton" || true
[ "$(turns_of q)" = SelfEnrollment,ShowPersonalDataDialog,QSelectTokenDialog ] || complain "q: turns $(turns_of q)"
grep -qxF $'RUNS\t0' q/dump.txt || complain "q: the run did not end"
bench card-out other > /dev/null 2>&1 || true
again

# c: the self-enrolment's login ends under the certificate password (another program changes the
# PIN) and the login box is cancelled: the box names the pair the run made.
self_enrol c "CertificatePassword: $(change_pin 1234 5678); type lineEdit=demo123; press okButton" \
  'QLoginDialog: press cancelButton' || true
check_box c 'Your login to the token ended' "$pair_note" 'label "Ana Souza:7"'
pkcs11-tool --module "$module" --slot "$slot" --login --pin 5678 --change-pin --new-pin 1234 > c.pin 2>&1 ||
  complain "c: the PIN does not change back: $(cat c.pin)"

# o: the card pulled while the certificate password waits, and left out.
self_enrol o "CertificatePassword: $(out); type lineEdit=demo123; press okButton" || true
check_box o 'was removed' "$pair_note"
again

# s: pulled and put back while the certificate password waits; the pairs the runs above left go.
self_enrol s "CertificatePassword: $(back); type lineEdit=demo123; press okButton" \
  'QLoginDialog: type PINEdit=1234; press okButton' || complain "s: shot.sh ended with $?: $(cat s.out)"
card=$((card + 1))
check_back s SelfEnrollment,ShowPersonalDataDialog,QLoginDialog,CertificatePassword,QLoginDialog 5
if read_enrolled > s.enrolled; then
  key_pair_of "$id" ana.pem || fail=1
  only_pairs "$id" || fail=1
else
  complain "s: $(cat s.enrolled)"
fi

renew() { # renew NAME ORDER PERSONAL-DATA-STEP [STEP...]: the renewal of Ana Souza's digital ID
  local name=$1 order=$2
  shift 2
  printf '%s\n' "SelfEnrollment: type reqId=$order; type password=demo123; press okButton" \
    'QSelectTokenDialog: press okButton' 'QLoginDialog: type PINEdit=1234; press okButton' \
    'QSelectDigitalIDDialog: pick digitalIDsComboBox=Ana Souza:7; press okButton' \
    'QDefinePassphrase: type newPassword=renew42; type confirmPassword=renew42; press okButton' "$@" |
    timeout 300 "$src/scripts/shot.sh" "$name" --act on_renewalRadioButton_clicked \
      --set "PREFIXES_TEVRA/12_CERT=$url" --log "$name.log" --script - > "$name.out" 2>&1
}

# ro: the renewal's card pulled while the personal data wait, and left out.
renew ro 12-3456-7892 "ShowPersonalDataDialog: $(out); press okButton" || true
check_box ro 'was removed'
again

# r: pulled and put back while the personal data wait.
renew r 12-3456-7896 "ShowPersonalDataDialog: $(back); press okButton" \
  'QLoginDialog: type PINEdit=1234; press okButton' || complain "r: shot.sh ended with $?: $(cat r.out)"
card=$((card + 1))
check_back r SelfEnrollment,QSelectTokenDialog,QLoginDialog,QSelectDigitalIDDialog,QDefinePassphrase,ShowPersonalDataDialog,QLoginDialog 7
pkcs11-tool --module "$module" -O --type cert > certs.txt 2>&1
ids=$(awk '/subject:.*CN=Ana Souza:7/ { found = 1 } found && /ID:/ { print $2; found = 0 }' certs.txt)
[ "$(wc -w <<< "$ids")" = 2 ] || complain "r: the Ana Souza:7 certificates on the token: '$ids'"

bench card-out "demo-$card" > /dev/null 2>&1 || true
[ "$fail" = 0 ] || for d in p q c o s ro r; do echo "--- $d"; cat "$d/dump.txt" 2> /dev/null; done
exit "$fail"
