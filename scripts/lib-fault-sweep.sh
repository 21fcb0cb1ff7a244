#!/usr/bin/env bash
# The module's write roads tried through OpenSC's pkcs11-tool with the card failing at each of
# their writes: the card refuses its N-th write (refuse) or leaves the reader right after it
# (pull), each N in a pcscd of its own (scripts/private-bench.sh). Afterwards: exit 0 only with the
# whole result on the card (a refused write made again; after a pull, each later write of the road
# run without a fault first, but the applet's file resizes, the change stamp in the SO PIN's AODF
# entry and a directory's tidy writes after the change showed), an error exit with an error message; no key or certificate without an ID, no private key
# whose signature verifies against another ID's public key or certificate, no imported key in
# clear in a file once the card is back and logged in to, and a pulled card's error not a card or
# memory fault (CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY). After an error the card goes back in
# without the fault and the road runs again (unless a pulled card took the whole result): it ends
# well with no other key, and what the cut left is gone. At the end (and after an answer of
# success) also every private key signs and verifies against the public key, the certificate and
# the imported key of its ID, no key has an empty modulus, the applet holds one key for each
# private key object (its state file), and each folder holds as many files as the road without a
# fault left (no orphan file, no import buffer). On a family that writes nothing every road must
# answer CKR_TOKEN_WRITE_PROTECTED on a token flagged write protected, with no write reaching the
# card and its contents as they were. The sibling of scripts/fault-sweep.sh.
#   scripts/lib-fault-sweep.sh [-j JOBS] [--timeout S] [--out DIR] [--family NAME] [--sm MODE]
#                              ROAD refuse|pull [N|N-M ...]
# NAME, the card (see family: PINs, keys, roads): the Java Card v2 demo token by default, or
# jc1-23, jc1-24, norvapas, norvapas2, vuzcard, ostrumpas, telmarpas2 (the last two write
# nothing). MODE (off|optional|mandatory, the demo token only): the applet's secure messaging,
# with the channel keys in each N's registry. ROAD, as the card offers it:
#   cert        a certificate written under ID 47
#   data        a data object written
#   keygen      an RSA pair generated under ID 91 (2048 bits, 1024 on the v1 cards)
#   import      a private key imported under ID 11
#   import-stale  the same after a deletion of private key 45 whose key deletion (6) was refused
#               once (demo)
#   label       key pair and certificate 45 relabelled (demo)
#   id          the three moved to ID 46 (demo)
#   delete      the three deleted
#   delete-key  private key 45 deleted
#   pin         the user PIN changed (not on the v1 cards, which keep no PIN across an insertion)
#   initpin     the user PIN set after Initialize Token (demo)
#   init        Initialize Token on the blank applet (demo)
#   reinit      Initialize Token over the card
#   (both end well with the SO setting the user PIN and the user logging in)
# N 0 runs the road without a fault, as each sweep does first (DIR/reference); its writes are the
# Ns swept by default (1 on a card that writes nothing). One line per N, "N refuse|pull OK|FAIL
# what", as each ends, then the lines in order and a summary; exit 1 when one failed. JOBS (4) Ns
# side by side, each at most S seconds (900); DIR (build/fault-sweep/lib-[NAME-][sm-MODE-]ROAD-KIND)
# keeps each N's outputs, object lists, card state and the card's trace (card-*.log) in DIR/N.
# Uses the module, the emulator, the bench probe and dunvale-p11-objects of this tree's build
# ($DUNVALE_BUILD_DIR, else build/). Root only.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${DUNVALE_BUILD_DIR:-$src/build}
self=$src/scripts/lib-fault-sweep.sh

usage() {
  sed -n '/^#   scripts\/lib-fault-sweep.sh \[/,/^# (\$DUNVALE_BUILD_DIR/p' "$self" >&2
  exit 2
}

# shellcheck source=desktop/ui/shot/tests/card_road.sh
. "$src/desktop/ui/shot/tests/card_road.sh"

# family NAME: the sweep's card, one row a family (demo: the Java Card v2 demo token): its emulator
# arguments, user and SO PIN, its RSA key size, the IDs of its private keys, whether it writes at
# all, whether its keys are the applet's "jkey" lines of the --state file, which the check counts
# and signs with (the v1 cards keep theirs as the card's own "ikey" lines, not checked yet), what
# formatting keeps by design (objects, the applet's key slots it never deletes, and the label of a
# card whose token information never changes), and the roads it offers.
family() {
  local demo='cert data keygen import import-stale label id delete delete-key pin initpin init reinit'
  local customer='cert data keygen import delete delete-key pin reinit'
  local protected='cert data keygen import delete reinit'
  card_args=(--family "$1") user_pin=1234 so_pin=87654321 start_keys=45 writes=1 applet_keys=1 bits=2048
  kept='' kept_slots='' label=Fresh
  case $1 in
  demo) card_args=(--jc2 --pkcs15) roads=$demo ;;
  # No data object: the sweep's does not fit their memory. No PIN change, and on jc1-24 no new key:
  # rows from before the emulator kept a v1 card's PINs and keys across an insertion.
  jc1-23) applet_keys='' bits=1024 roads='cert keygen import delete delete-key reinit' ;;
  jc1-24) applet_keys='' bits=1024 roads='cert delete delete-key reinit' ;;
  norvapas) roads=$customer ;;
  # Its issuer's key pair 0 stays in the applet, without an object once formatted.
  vuzcard) kept_slots=0 label=vuzcard roads=$customer ;;
  norvapas2) start_keys='45 46' kept=secrkey label=norvapas2 roads=$customer ;;
  ostrumpas) writes='' roads=$protected ;;
  telmarpas2) user_pin=12345 start_keys='45 46' writes='' roads=$protected ;;
  *) return 1 ;;
  esac
  if [ "$sm" != off ]; then
    [ "$1" = demo ] || return 1
    card_args+=(--sm "$sm")
  fi
}

# sweep_numbers ROAD: the writes of the road without a fault (its trace, once the sweep ran it);
# fails for a road the family does not offer. A family that writes nothing has one N: a fault that
# never comes.
sweep_numbers() {
  grep -qw -- "$1" <<< "$roads" || return 1
  local writes=1
  [ ! -e "$out/reference/card-first.log" ] || writes=$(grep -c '^= write' "$out/reference/card-first.log" || true)
  echo "1-$((writes > 0 ? writes : 1))"
}

p11() { timeout 120 pkcs11-tool --module "$module" "$@"; }
objects() { timeout 120 "$build/bin/dunvale-p11-objects" "$module" "$@"; }

# --- the roads: run TRY (its output in TRY.out, its status the tool's) --------------------------

write_cert() { p11 --login --pin "$user_pin" --write-object "$fx/c.der" --type cert --id 47 --label c47; }
write_data() {
  p11 --login --pin "$user_pin" --write-object "$fx/d.bin" --type data --label d1 --application-label sweep
}
keygen() { p11 --login --pin "$user_pin" --keypairgen --key-type "rsa:$bits" --id 91 --label k91; }
import() { p11 --login --pin "$user_pin" --write-object "$fx/k.der" --type privkey --id 11 --label k11; }
relabel() {
  local type
  for type in privkey pubkey cert; do
    objects "$user_pin" label "$type" 45 renamed || return
  done
}
# The steps of the ID change and the deletion, each one object: a run again takes only the objects
# the first left under ID 45, as a user who lists them would.
left45() { grep -qP "^$1\t45\t" objects-now.txt; }
per_type() {
  local type
  # The public key first, and the list read again each time: a public key whose key went with its
  # private half is listed no more (its entry goes at the next write of a new object).
  for type in pubkey privkey cert; do
    objects "$user_pin" list > objects-now.txt || return
    left45 "$type" || continue
    p11 --login --pin "$user_pin" "$@" --type "$type" --id 45 || return
  done
}
new_id() { per_type --set-id 46; }
delete() { per_type --delete-object; }
delete_key() { p11 --login --pin "$user_pin" --delete-object --type privkey --id 45; }
change_pin() { p11 --pin "$user_pin" --change-pin --new-pin 5678; }
init_pin() { p11 --login --login-type so --so-pin "$so_pin" --init-pin --pin "$user_pin"; }
init_token() { p11 --init-token --label Fresh --so-pin "$so_pin"; }

# What a road leaves when it ends well: the private and public key IDs, and its own check (the
# reasons it did not end well, one a line).
declare -A run=([cert]=write_cert [data]=write_data [keygen]=keygen [import]=import
  [import-stale]=import [label]=relabel [id]=new_id [delete]=delete [delete-key]=delete_key [pin]=change_pin
  [initpin]=init_pin [init]=init_token [reinit]=init_token)
# wanted privkey|pubkey: the IDs of the keys the road's whole result holds (a public key may go with
# its private key), from the card's own.
wanted() {
  local ids=" $start_keys "
  case $road-$1 in
  keygen-*) ids+="91 " ;;
  import-privkey) ids+="11 " ;;
  import-stale-privkey) ids="${ids/ 45 / }11 " ;;
  id-*) ids="${ids/ 45 / }46 " ;;
  delete-key-pubkey) ;; # the applet's pair stays listed, its public half hollow
  delete-*) ids=${ids/ 45 / } ;;
  initpin-* | init-* | reinit-*) ids='' ;;
  esac
  tr ' ' '\n' <<< "$ids" | grep . | sort | paste -sd' ' -
}

same_value() { # same_value TYPE SELECTOR... FILE: the card's object holds FILE's bytes
  local file=${*: -1}
  p11 --login --pin "$user_pin" --read-object --type "$1" "${@:2:$#-2}" -o value.bin > read.out 2>&1 &&
    cmp -s value.bin "$file" || echo "the $1 read back is not the one written"
}
count() { grep -cP "^$1\t$2\t" "$objs" || true; }
done_cert() {
  [ "$(count cert 47)" = 1 ] || echo "$(count cert 47) certificates 47"
  same_value cert --id 47 "$fx/c.der"
}
done_data() {
  local n
  n=$(grep -cP '^data\t.*\td1$' "$objs" || true)
  [ "$n" = 1 ] || echo "$n data objects d1"
  same_value data --label d1 "$fx/d.bin"
}
done_label() {
  local type
  for type in privkey pubkey cert; do
    grep -qP "^$type\t45\t[^\t]*\trenamed$" "$objs" || echo "$type 45 not renamed"
  done
}
done_id() { ! grep -qP '^\w+\t45\t' "$objs" || echo "objects left under ID 45"; }
done_pin() { [ "$pin" = 5678 ] || echo "the new PIN does not log in"; }
done_init() {
  p11 -L > "slots-$try.txt" 2>&1
  local flags
  flags=$(sed -n '0,/token flags/s/^ *token flags *: //p' "slots-$try.txt")
  case "$flags" in *"token initialized"*) ;; *) echo "token flags \"$flags\"" ;; esac
  grep -q "token label *: $label" "slots-$try.txt" || echo "the token's label is not $label"
  if [ "$road" = initpin ]; then
    case "$flags" in *"PIN initialized"*) ;; *) echo "the user PIN is not initialized" ;; esac
    [ "$pin" = "$user_pin" ] || echo "the user PIN does not log in"
  else
    # A formatted token has both PINs again: the SO sets the user's, and the user logs in.
    init_pin > "initpin-$try.out" 2>&1 || echo "the SO does not set the user PIN: $(told "initpin-$try")"
    objects "$user_pin" list > /dev/null 2>&1 || echo "the user PIN the SO set does not log in"
    local left
    left=$(grep -P '^(cert|pubkey|privkey|data|secrkey)\t' "$objs" | grep -vP "^(${kept:-none})\t" | cut -f1,2 |
      tr '\t' ' ' | paste -sd, -)
    [ -z "$left" ] || echo "objects after formatting: $left"
  fi
}
declare -A finished=([cert]=done_cert [data]=done_data [label]=done_label [id]=done_id [delete]=done_id
  [pin]=done_pin [initpin]=done_init [init]=done_init [reinit]=done_init)

# --- after a try: the card as the module shows it ------------------------------------------------

# login: the user PIN that logs in now (the road's new one first), "-" when none does.
login() {
  local p candidates=("$user_pin")
  [ "$road" = pin ] && candidates=(5678 "$user_pin")
  case $road in init | reinit) echo - && return ;; esac
  for p in "${candidates[@]}"; do
    objects "$p" list > /dev/null 2> /dev/null && echo "$p" && return
  done
  echo -
}

# public_halves: pub-ID-WHAT.pem for each public key and certificate on the card, and the imported key.
public_halves() {
  rm -f pub-*.pem
  local id
  for id in $(grep -P '^pubkey\t' "$objs" | cut -f2 | sort -u); do
    p11 --read-object --type pubkey --id "$id" -o pub.der > /dev/null 2>&1 &&
      openssl pkey -pubin -inform DER -in pub.der -out "pub-$id-pubkey.pem" 2> /dev/null || true
  done
  for id in $(grep -P '^cert\t' "$objs" | cut -f2 | grep -v '^-$' | sort -u); do
    p11 --read-object --type cert --id "$id" -o cert.der > /dev/null 2>&1 &&
      openssl x509 -inform DER -in cert.der -noout -pubkey > "pub-$id-cert.pem" 2> /dev/null || true
  done
  case $road in import | import-stale) cp "$fx/k.pub.pem" pub-11-imported.pem ;; esac
}

# same_id A B: A and B name the same key: equal, or the two IDs of a cut ID change.
same_id() {
  [ "$1" = "$2" ] || { [ "$road-$try" = id-first ] && [ "$first_rc" != 0 ] && [[ $1$2 == @(4546|4645) ]]; }
}

# check TRY: the reasons the card after TRY is not sound, one a line; "~" marks what a cut may leave
# until the road runs again (a key without its key or half, an empty modulus, a key in the applet
# without its object), not what the answer or a wrong key could mislead a caller with.
check() {
  set +e # every check runs, whichever failed
  try=$1 pin=$(login)
  if ! objects "$pin" list > "objects-$try.txt" 2> "objects-$try.err"; then
    # A token the init roads cut before it was made has nothing to list.
    case $road-$try in init-first | initpin-first) [ "$first_rc" = 0 ] || return 0 ;; esac
    echo "~objects cannot be listed: $(tail -n 1 "objects-$try.err")" && return
  fi
  objs=objects-$try.txt
  # A key without its modulus is a fault (one whose key the card does not hold is not listed: the
  # applet keeps a pair in one key slot, so after delete-key public key 45 is listed no more).
  awk -F'\t' -v try="$try" '
    $1 ~ /^(cert|pubkey|privkey)$/ && ($2 == "-" || $2 == "") { print $1 " \"" $4 "\" without an ID" }
    $1 ~ /^(pub|priv)key$/ && ($3 == "-" || $3 ~ /^0*$/) { print "~" $1 " " $2 " with an empty modulus" }' "$objs"
  # The imported key in clear in a file once the card is back and logged in to.
  case $road in import | import-stale)
    grep '^ef ' "$state" | grep -F "$(cat "$fx/k.tail")" | cut -d' ' -f2 |
      sed 's/^/the imported key in clear in EF /' ;;
  esac
  # The v1 cards' keys are the card's own, not the applet's: neither counted nor signed with here.
  [ -n "$applet_keys" ] || { after_retry; return; }
  # Keys in the applet with no private key object, and objects whose key is not in the applet.
  local jkeys listed
  local skip=none
  [ "$road" = reinit ] && [ -n "$kept_slots" ] && skip=$kept_slots
  jkeys=$(awk -v skip=" $skip " '$1 == "jkey" && $3 == 0 && index(skip, " " $2 " ") == 0 { print $8, $9 }' \
    "$state" | while read -r kind der; do
    [ "$kind" = private ] || { echo "$kind" && continue; }
    xxd -r -p <<< "$der" | openssl rsa -inform DER -noout -modulus 2> /dev/null | sed 's/^Modulus=//' |
      tr 'A-F' 'a-f'
  done | sort)
  listed=$(awk -F'\t' '$1 == "privkey" { print $3 }' "$objs" | sort)
  [ "$jkeys" = "$listed" ] ||
    echo "~the applet's keys ($(wc -w <<< "$jkeys")) are not the private keys listed ($(wc -w <<< "$listed"))"
  # Each private key signs; its signature verifies against its ID's public halves and no other's.
  public_halves
  local id half other what ok
  for id in $(grep -P '^privkey\t' "$objs" | cut -f2 | sort -u); do
    if ! p11 --login --pin "$pin" --sign --id "$id" --mechanism SHA256-RSA-PKCS -i "$fx/data.bin" \
      -o "sig-$id.bin" > "sign-$id.out" 2>&1; then
      echo "~privkey $id does not sign: $(grep -o 'CKR_[A-Z_]*' "sign-$id.out" | tail -n 1)"
      continue
    fi
    ok=
    for half in pub-*.pem; do
      [ -e "$half" ] || continue
      other=${half#pub-}
      other=${other%%-*}
      what=${half%.pem}
      what="${what##*-} $other"
      if openssl dgst -sha256 -verify "$half" -signature "sig-$id.bin" "$fx/data.bin" > /dev/null 2>&1; then
        same_id "$id" "$other" && ok=1 || echo "privkey $id's signature verifies against $what"
      elif [ "$id" = "$other" ]; then
        echo "~privkey $id's signature fails against $what"
      fi
    done
    [ -n "$ok" ] || echo "~privkey $id has no public half of its ID that verifies its signature"
  done
  after_retry
}

# after_retry: whole, after an error only once the road was run again.
after_retry() {
  [ "$try" != first ] || [ "$first_rc" = 0 ] || return 0
  whole
}

# whole: the reasons the card does not hold the road's whole result: its private keys and no other
# key (a public key may go with its private key), the files of the road without a fault (nothing
# half-made left beside them: an orphan file, an import buffer), and the road's own check.
whole() {
  local ids want
  want=$(wanted privkey)
  ids=$(grep -P '^privkey\t' "$objs" | cut -f2 | sort | paste -sd' ' -)
  [ "$ids" = "$want" ] || echo "privkeys ${ids:-none}, not ${want:-none}"
  ids=$(grep -P '^pubkey\t' "$objs" | cut -f2 | sort | paste -sd' ' -)
  want=$(wanted pubkey)
  [ -z "$(comm -23 <(tr ' ' '\n' <<< "$ids" | grep .) <(tr ' ' '\n' <<< "$want" | grep .))" ] ||
    echo "pubkeys $ids, not ${want:-none}"
  same_files
  [ -z "${finished[$road]:-}" ] || "${finished[$road]}"
}

# same_files: the card holds as many files in each folder as the road without a fault left (a new
# object's file may take another name); the new names shown.
same_files() {
  local reference=$dir/../reference/card.state
  [ ! "$reference" -ef "$state" ] || return 0
  [ -e "$reference" ] || { echo "no card of the road without a fault to compare with" && return; }
  awk -v ref="$reference" '$1 != "ef" { next }
    { n = split($2, p, "/"); d = substr($2, 1, length($2) - length(p[n]) - 1) }
    FILENAME == ref { count[d]++; had[$2] = 1; next }
    { count[d]--; if (!($2 in had)) extra[d] = extra[d] " " p[n] }
    END { for (d in count) if (count[d] < 0) printf "files in %s: %d more than without a fault (new:%s)\n", d, -count[d], extra[d]
      else if (count[d] > 0) printf "files in %s: %d fewer than without a fault\n", d, count[d] }' "$reference" "$state"
}

# told TRY: what the tool said: its last error line, else its first line.
told() {
  local said
  said=$(grep -i 'error' "$1.out" | tail -n 1)
  [ -n "$said" ] || said=$(grep -v '^warning\|^Using slot\|^$' "$1.out" | head -n 1)
  cut -c1-110 <<< "$said"
}

# card NAME ARGS...: the card of the N in the reader (its contents in $state); card_out: out again.
card() {
  bench card-in "$1" --reader 0 --state "$state" "${@:2}" > /dev/null
  in_reader=$1
}
card_out() {
  [ -z "${in_reader:-}" ] || bench card-out "$in_reader" > /dev/null 2>&1 || true
  in_reader=
}

# start_bench: the bench's pcscd; started beside other sweeps' ones, it may be slow to show its
# readers once.
start_bench() {
  bench start >> bench.out 2>&1 || bench start >> bench.out 2>&1 || { tail -n 1 bench.out >&2 && return 1; }
}

# unmade: after a success, the writes that change contents and that the card does not hold, as a
# reason: with the card pulled after write N, those of the road without a fault (its trace) after
# N; with write N refused, that write unless the same command went through later or changed
# nothing in the road without a fault (a deletion of a key that is not there). A resize of the
# applet's file (80 or 81 E2, by family) that did not happen leaves the contents whole, and so does
# a missing change stamp (D6 98: the AODF, on the roads that make no new PIN): the object is whole,
# an error would have the caller make it again, and this user's processes resynchronise whatever
# the card took. A changed PIN's record is a record only too: its old entry stays readable, and
# the new PIN is the answer. The tidy writes of a directory after a made change are taken as the
# resizes are: once a write at or before N showed the change (a filler over the old entries, or the
# first byte of an entry over the end marker), the writes to that file that follow it only put
# the entries in order, which the next write does as well. Over a secure channel a command made
# again is wrapped anew: its header and length tell it.
unmade() {
  local trace=$dir/../reference/card-first.log writes stamp=1
  case $road in initpin | init | reinit) stamp= ;; esac
  [ -e "$trace" ] || { echo "no trace of the road without a fault to compare with" && return; }
  if [ "$kind" = refuse ]; then
    awk -v n="$n" '/^< / { answer = $0 } $1 == "=" && $3 == n { exit answer !~ /90 00$/ }' "$trace" || return 0
    writes=$(awk -v n="$n" -v stamp="$stamp" -v sm="$sm" '/^> / { cmd = $2 " " $3 " " $4 " " $5
        apdu = sm == "off" ? $0 : cmd " " $6 }
      /^< / { if (apdu == refused && $0 ~ /90 00$/) again = 1 }
      $1 == "=" && $3 == n && cmd !~ /^8[01] E2/ && !(stamp && substr(cmd, 4, 5) == "D6 98") {
        refused = apdu; what = n " (" cmd ")" }
      END { if (refused != "" && !again) print what }' card-first.log)
    [ -z "$writes" ] || echo "exit 0 though write $writes was refused"
    return
  fi
  writes=$(awk -v n="$n" -v stamp="$stamp" '
    function hex(h, i, v) { for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789ABCDEF", substr(h, i, 1)) - 1; return v }
    /^> / { cmd = $2 " " $3 " " $4 " " $5
      # The file a write goes to: by its short identifier in P1 (for a directory its block
      # number, 16 to 24 for 4400 to 4408), else the one selected last.
      if ($3 == "A4") selected = $4 == "04" ? "aid" : $(5 + hex($6)) $(6 + hex($6))
      sfi = hex($4) - 128
      file = $3 != "D6" ? "" : sfi < 0 ? selected : sfi >= 16 && sfi <= 24 ? sprintf("%04X", 17392 + sfi) : "sfi" sfi
      shows = $3 == "D6" && ($6 == "01" || $0 ~ /^> .. D6 .. .. .. 04 (81 .. |82 .. .. |[0-7]. )44 56 46 4C/) }
    $1 == "=" { tidy = made != "" && file == made
      if (!tidy) made = ""
      if ($3 <= n && shows) made = file }
    $1 == "=" && $3 > n && !tidy && cmd !~ /^8[01] E2/ && !(stamp && substr(cmd, 4, 5) == "D6 98") {
      print $3 " (" cmd ")" }' "$trace" | paste -sd, -)
  [ -z "$writes" ] || echo "exit 0 though write $writes never reached the card"
}

# keep_logs: the cards' logs (the first's with its trace) beside the N's other files.
keep_logs() {
  local f
  for f in "${DUNVALE_BENCH_STATE_DIR:-$build/bench}"/card-{setup,first,again}.log; do
    [ ! -e "$f" ] || cp "$f" .
  done
}

one() {
  road=$1 kind=$2 n=$3 dir=$4
  own_home "$dir"
  unset DUNVALE_HOME
  # The channel keys where the module reads them.
  [ "$sm" = off ] || bench registry "$HOME" --jc2 --pkcs15 --sm "$sm" > /dev/null
  module=$build/lib/libdunvalep11.so.3
  fx=$(dirname "$dir")/fixtures
  state=$dir/card.state
  cd "$dir"
  # The reader free again for the next N, when the Ns share a bench.
  trap 'card_out && keep_logs' EXIT
  start_bench
  local card=("${card_args[@]}") fault=()
  if [ "$road" = init ]; then
    card=(--jc2)
    [ "$sm" = off ] || card+=(--sm "$sm")
  fi
  [ "$n" = 0 ] || [ "$n" = reference ] || { [ "$kind" = refuse ] && fault=(--refuse-write "$n") || fault=(--pull-after "$n"); }
  # The roads that start from an earlier road's card.
  case $road in
  import-stale)
    card setup "${card[@]}" --refuse-write 6
    p11 --login --pin "$user_pin" --delete-object --type privkey --id 45 > setup.out 2>&1 || true
    card_out
    ;;
  initpin)
    card setup "${card[@]}"
    init_token > setup.out 2>&1 || true
    card_out
    ;;
  esac
  local reasons=() reason line left=() retried=
  card first "${card[@]}" --trace "${fault[@]}"
  cp "$state" before.state
  first_rc=0
  "${run[$road]}" > first.out 2>&1 || first_rc=$?
  card_out
  keep_logs
  # A card pulled in the middle of Initialize Token on the blank applet can leave pcscd's vpcd
  # reader showing no card, or a slot without a token, when the card comes back; a pcscd of the
  # N's own starts again after a pull, as one replugs a reader.
  if [ "$kind" = pull ] && [ "${DUNVALE_SWEEP_OWN_PCSCD:-}" = 1 ]; then
    bench stop >> bench.out 2>&1
    start_bench
  fi
  card again "${card[@]}"
  if [ -n "$writes" ]; then judge; else judge_write_protected; fi
  local said
  said="exit $first_rc \"$(told first)\""
  keep_logs
  case $n in 0 | reference) said+=", $(grep -c '^= write' card-first.log || true) writes" ;; esac
  [ ${#left[@]} = 0 ] || said+=", left $(printf '%s, ' "${left[@]}" | sed 's/, $//')"
  if [ ${#reasons[@]} -gt 0 ]; then
    reason=$(printf '%s; ' "${reasons[@]}")
    echo "$n $kind FAIL ${reason%; } [first: $said${retried:+; $retried}]" | tee result
  else
    echo "$n $kind OK first: $said${retried:+; $retried}" | tee result
  fi
}

# judge: one's reasons (and what the cut left, and how the retry went) on a card that writes: the
# answer against the card, the card's check, and after an error the road run again.
judge() {
  local reason line
  if [ "$first_rc" = 0 ]; then
    ! grep -qi 'error' first.out || reasons+=("exit 0 but \"$(grep -i -m1 error first.out)\"")
    if [ "$n" != 0 ] && [ "$n" != reference ]; then
      reason=$(unmade)
      [ -z "$reason" ] || reasons+=("$reason")
    fi
  else
    grep -qi 'error\|fail\|no slot with a token\|no token' first.out || reasons+=("exit $first_rc without an error message")
    # A card gone mid-call is named as gone, not as a card or memory fault.
    if [ "$kind" = pull ] && [ "$n" != 0 ] && [ "$n" != reference ]; then
      reason=$(grep -o 'CKR_DEVICE_ERROR\|CKR_DEVICE_MEMORY\|CKR_GENERAL_ERROR' first.out | tail -n 1 || true)
      [ -z "$reason" ] || reasons+=("the pulled card answered $reason, not CKR_DEVICE_REMOVED")
    fi
  fi
  while IFS= read -r line; do
    if [ "$first_rc" != 0 ] && [ "${line#\~}" != "$line" ]; then left+=("${line#\~}"); else reasons+=("${line#\~}"); fi
  done < <(check first)
  # After an error the road is run again, unless the card left with the whole result on it before
  # the answer came (a user who lists the token sees it there). A refused write leaves nothing
  # the module did not know of: what the road makes again after it is one too many.
  if [ "$first_rc" != 0 ] && [ "$kind" = pull ] && [ ${#left[@]} = 0 ] &&
    [ -z "$(set +e && try=first pin=$(login) objs=objects-first.txt && whole)" ]; then
    retried="the card holds the whole result"
  elif [ "$first_rc" != 0 ]; then
    local before=${#reasons[@]} rc=0
    "${run[$road]}" > retry.out 2>&1 || rc=$?
    [ "$rc" = 0 ] || reasons+=("retry: exit $rc: $(told retry)")
    while IFS= read -r line; do reasons+=("retry: ${line#\~}"); done < <(check retry)
    [ ${#reasons[@]} != "$before" ] || retried="retry ended well"
  fi
}

# judge_write_protected: one's reasons on a card that writes nothing: the token says so, the road is
# refused as write-protected, and no write reached the card, which holds what it held.
judge_write_protected() {
  local writes flags
  flags=$(p11 -L 2>&1 | sed -n '0,/token flags/s/^ *token flags *: //p')
  # pkcs11-tool names CKF_WRITE_PROTECTED "readonly".
  case "$flags" in *readonly*) ;; *) reasons+=("token flags \"$flags\"") ;; esac
  [ "$first_rc" != 0 ] || reasons+=("exit 0")
  grep -q CKR_TOKEN_WRITE_PROTECTED first.out || reasons+=("not CKR_TOKEN_WRITE_PROTECTED")
  writes=$(grep -c '^= write' card-first.log || true)
  [ "$writes" = 0 ] || reasons+=("$writes writes reached the card")
  cmp -s before.state "$state" || reasons+=("the card's contents changed")
}

# The files the roads write and sign, once a sweep.
fixtures() {
  mkdir -p "$1"
  cd "$1"
  openssl req -x509 -newkey "rsa:$bits" -nodes -keyout k.pem -subj /CN=sweep -days 30 -outform DER -out c.der 2> /dev/null
  openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k.der
  openssl pkey -in k.pem -pubout -out k.pub.pem
  # The key's last 64 bytes (its CRT coefficient): the card holds them only in its applet's keys.
  xxd -p k.der | tr -d '\n' | tail -c 128 | tr a-f A-F > k.tail
  head -c 1500 /dev/urandom > d.bin
  echo "signed by every key after each try" > data.bin
}

# The card: the family and secure messaging the sweep was given, handed to each N.
sm=${DUNVALE_SWEEP_SM:-off}
family "${DUNVALE_SWEEP_FAMILY:-demo}" || usage

case ${1:-} in
--one) shift && one "$@" ;;
--job) shift && sweep_job "$self" "$@" ;;
*)
  # The card's options go to every N; the road's folder holds the fixtures beside the Ns.
  args=() out=
  while [[ ${1:-} == -* ]]; do
    case $1 in
    --family) export DUNVALE_SWEEP_FAMILY=$2 && shift 2 ;;
    --sm) export DUNVALE_SWEEP_SM=$2 && shift 2 ;;
    -j | --timeout) args+=("$1" "$2") && shift 2 ;;
    --out) out=$2 && shift 2 ;;
    *) args+=("$1") && shift ;;
    esac
  done
  sm=${DUNVALE_SWEEP_SM:-off}
  case $sm in off | optional | mandatory) ;; *) usage ;; esac
  family "${DUNVALE_SWEEP_FAMILY:-demo}" || usage
  [ $# -ge 2 ] && sweep_numbers "$1" > /dev/null || usage
  tag=${DUNVALE_SWEEP_FAMILY:-}${DUNVALE_SWEEP_SM:+sm-$sm}
  out=${out:-$build/fault-sweep/lib-${tag:+$tag-}$1-$2}
  (fixtures "$out/fixtures")
  # The road without a fault first: its trace gives the writes a pulled card did not get, and the Ns.
  limit=900
  sweep_job "$self" "$1" "$2" reference "$out" | sed 's/^/the road without a fault: /'
  [ -e "$out/reference/card-first.log" ] || { echo "the road without a fault left no trace" >&2 && exit 1; }
  sweep_main "$self" --out "$out" "${args[@]}" "$@" ;;
esac; exit # read to here before it runs: an edit meanwhile cannot shift what runs next
