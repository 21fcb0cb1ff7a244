#!/usr/bin/env bash
# The module's write roads tried through OpenSC's pkcs11-tool with the card failing at each of
# their writes: the card refuses its N-th write (refuse) or leaves the reader right after it
# (pull), each N in a pcscd of its own (scripts/private-bench.sh). Afterwards: exit 0 only with the
# whole result on the card (a refused write made again; after a pull, each later write of the road
# run without a fault first, but the applet's file resizes and the change stamp in the SO PIN's AODF
# entry), an error exit with an error message; no key or certificate without an ID, and no private
# key whose signature verifies against another ID's public key or certificate. After an error the card goes back in without the fault and the
# road runs again (unless a pulled card took the whole result): it ends well with no other key,
# and what the cut left is gone. At the end (and after an answer of success) also every private
# key signs and verifies against the public key, the certificate and the imported key of its ID,
# no key has an empty modulus (but public key 45 of delete-key, see check), and the applet holds
# one key for each private key object (its state file). The sibling of scripts/fault-sweep.sh.
#   scripts/lib-fault-sweep.sh [-j JOBS] [--timeout S] [--out DIR] ROAD refuse|pull [N|N-M ...]
# ROAD, on the Java Card v2 demo token unless said (writes swept by default):
#   cert        a certificate written under ID 46 (1-13)
#   data        a data object written (1-16)
#   keygen      an RSA-2048 pair generated under ID 91 (1-8)
#   import      a private key imported under ID 11 (1-18)
#   import-stale  the same after a deletion of private key 45 whose write 2 was refused (1-21)
#   label       key pair and certificate 45 relabelled (1-7)
#   id          the three moved to ID 46 (1-6)
#   delete      the three deleted (1-14)
#   delete-key  private key 45 deleted (1-5)
#   pin         the user PIN changed (1-4)
#   initpin     the user PIN set after Initialize Token on the blank applet (1-3)
#   init        Initialize Token on the blank applet (1-29)
#   reinit      Initialize Token over the demo token (1-64)
# N 0 runs the road without a fault, as each sweep does first (DIR/reference). One line per N,
# "N refuse|pull OK|FAIL what", as each ends, then the lines in order and a summary; exit 1 when
# one failed. JOBS (4) Ns side by side, each
# at most S seconds (900); DIR (build/fault-sweep/lib-ROAD-KIND) keeps each N's outputs, object
# lists and the card's trace (card-*.log) in DIR/N. Uses the module, the emulator, the bench probe
# and dunvale-p11-objects of this tree's build ($DUNVALE_BUILD_DIR, else build/). Root only.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${DUNVALE_BUILD_DIR:-$src/build}
self=$src/scripts/lib-fault-sweep.sh

usage() {
  sed -n '/^#   scripts\/lib-fault-sweep.sh \[/,/^# and dunvale-p11-objects/p' "$self" >&2
  exit 2
}

# shellcheck source=desktop/ui/shot/tests/card_road.sh
. "$src/desktop/ui/shot/tests/card_road.sh"

sweep_numbers() {
  case $1 in
  cert) echo 1-13 ;; data) echo 1-16 ;; keygen) echo 1-8 ;; import) echo 1-18 ;; import-stale) echo 1-21 ;;
  label) echo 1-7 ;; id) echo 1-6 ;; delete) echo 1-14 ;; delete-key) echo 1-5 ;; pin) echo 1-4 ;; initpin) echo 1-3 ;;
  init) echo 1-29 ;; reinit) echo 1-64 ;;
  *) return 1 ;;
  esac
}

p11() { timeout 120 pkcs11-tool --module "$module" "$@"; }
objects() { timeout 120 "$build/bin/dunvale-p11-objects" "$module" "$@"; }

# --- the roads: run TRY (its output in TRY.out, its status the tool's) --------------------------

write_cert() { p11 --login --pin 1234 --write-object "$fx/c.der" --type cert --id 46 --label c46; }
write_data() { p11 --login --pin 1234 --write-object "$fx/d.bin" --type data --label d1 --application-label sweep; }
keygen() { p11 --login --pin 1234 --keypairgen --key-type rsa:2048 --id 91 --label k91; }
import() { p11 --login --pin 1234 --write-object "$fx/k.der" --type privkey --id 11 --label k11; }
relabel() {
  local type
  for type in privkey pubkey cert; do
    objects 1234 label "$type" 45 renamed || return
  done
}
# The steps of the ID change and the deletion, each one object: a run again takes only the objects
# the first left under ID 45, as a user who lists them would.
left45() { grep -qP "^$1\t45\t" objects-now.txt; }
per_type() {
  local type
  objects 1234 list > objects-now.txt || return
  for type in privkey pubkey cert; do
    left45 "$type" || continue
    p11 --login --pin 1234 "$@" --type "$type" --id 45 || return
  done
}
new_id() { per_type --set-id 46; }
delete() { per_type --delete-object; }
delete_key() { p11 --login --pin 1234 --delete-object --type privkey --id 45; }
change_pin() { p11 --pin 1234 --change-pin --new-pin 5678; }
init_pin() { p11 --login --login-type so --so-pin 87654321 --init-pin --pin 1234; }
init_token() { p11 --init-token --label Fresh --so-pin 87654321; }

# What a road leaves when it ends well: the private and public key IDs, and its own check (the
# reasons it did not end well, one a line).
declare -A run=([cert]=write_cert [data]=write_data [keygen]=keygen [import]=import
  [import-stale]=import [label]=relabel [id]=new_id [delete]=delete [delete-key]=delete_key [pin]=change_pin
  [initpin]=init_pin [init]=init_token [reinit]=init_token)
declare -A privkeys=([keygen]='45 91' [import]='11 45' [import-stale]=11 [id]=46 [delete]='' [delete-key]=''
  [initpin]='' [init]='' [reinit]='')
declare -A pubkeys=([keygen]='45 91' [import-stale]=45 [id]=46 [delete]='' [initpin]='' [init]='' [reinit]='')

same_value() { # same_value TYPE SELECTOR... FILE: the card's object holds FILE's bytes
  local file=${*: -1}
  p11 --login --pin 1234 --read-object --type "$1" "${@:2:$#-2}" -o value.bin > read.out 2>&1 &&
    cmp -s value.bin "$file" || echo "the $1 read back is not the one written"
}
count() { grep -cP "^$1\t$2\t" "$objs" || true; }
done_cert() {
  [ "$(count cert 46)" = 1 ] || echo "$(count cert 46) certificates 46"
  same_value cert --id 46 "$fx/c.der"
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
  grep -q 'token label *: Fresh' "slots-$try.txt" || echo "the token's label is not Fresh"
  if [ "$road" = initpin ]; then
    case "$flags" in *"PIN initialized"*) ;; *) echo "the user PIN is not initialized" ;; esac
    [ "$pin" = 1234 ] || echo "the user PIN does not log in"
  else
    local left
    left=$(grep -P '^(cert|pubkey|privkey|data|secrkey)\t' "$objs" | cut -f1,2 | tr '\t' ' ' | paste -sd, -)
    [ -z "$left" ] || echo "objects after formatting: $left"
  fi
}
declare -A finished=([cert]=done_cert [data]=done_data [label]=done_label [id]=done_id [delete]=done_id
  [pin]=done_pin [initpin]=done_init [init]=done_init [reinit]=done_init)

# --- after a try: the card as the module shows it ------------------------------------------------

# login: the user PIN that logs in now (the road's new one first), "-" when none does.
login() {
  local p candidates=(1234)
  [ "$road" = pin ] && candidates=(5678 1234)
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
  # The applet keeps a key pair in one key slot: deleting private key 45 alone takes its public
  # half's value with it, and public key 45 lists as a key of no size and no use (no claim that is
  # not true) until it is deleted too. Any other key without its modulus is a fault.
  local hollow=
  [ "$road" = delete-key ] && hollow=45
  awk -F'\t' -v try="$try" -v hollow="$hollow" '
    $1 ~ /^(cert|pubkey|privkey)$/ && ($2 == "-" || $2 == "") { print $1 " \"" $4 "\" without an ID" }
    $1 ~ /key$/ && ($3 == "-" || $3 ~ /^0*$/) && !($1 == "pubkey" && $2 == hollow) {
      print "~" $1 " " $2 " with an empty modulus" }' "$objs"
  # Keys in the applet with no private key object, and objects whose key is not in the applet.
  local jkeys listed
  jkeys=$(awk '$1 == "jkey" && $3 == 0 { print $8, $9 }' "$state" | while read -r kind der; do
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
  # After an error, only once the road was run again.
  [ "$try" != first ] || [ "$first_rc" = 0 ] || return 0
  whole
}

# whole: the reasons the card does not hold the road's whole result: its private keys and no other
# key (a public key may go with its private key), and the road's own check.
whole() {
  local ids want=${privkeys[$road]-45}
  ids=$(grep -P '^privkey\t' "$objs" | cut -f2 | sort | paste -sd' ' -)
  [ "$ids" = "$(tr ' ' '\n' <<< "$want" | sort | paste -sd' ' -)" ] || echo "privkeys ${ids:-none}, not ${want:-none}"
  ids=$(grep -P '^pubkey\t' "$objs" | cut -f2 | sort | paste -sd' ' -)
  want=$(tr ' ' '\n' <<< "${pubkeys[$road]-45}" | sort)
  [ -z "$(comm -23 <(tr ' ' '\n' <<< "$ids" | grep .) <(grep . <<< "$want"))" ] ||
    echo "pubkeys $ids, not ${pubkeys[$road]-45}"
  [ -z "${finished[$road]:-}" ] || "${finished[$road]}"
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
  card_in "$1" "$state" "${@:2}"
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
# applet's file (81 E2) that did not happen leaves the contents whole, and so does a missing change
# stamp (D6 98: the AODF, on the roads that make no new PIN): the object is whole, an error would
# have the caller make it again, and this user's processes resynchronise whatever the card took. A
# changed PIN's record is a record only too: its old entry stays readable, and the new PIN is the
# answer.
unmade() {
  local trace=$dir/../reference/card-first.log writes stamp=1
  case $road in initpin | init | reinit) stamp= ;; esac
  [ -e "$trace" ] || { echo "no trace of the road without a fault to compare with" && return; }
  if [ "$kind" = refuse ]; then
    awk -v n="$n" '/^< / { answer = $0 } $1 == "=" && $3 == n { exit answer !~ /90 00$/ }' "$trace" || return 0
    writes=$(awk -v n="$n" -v stamp="$stamp" '/^> / { apdu = $0; cmd = $2 " " $3 " " $4 " " $5 }
      /^< / { if (apdu == refused && $0 ~ /90 00$/) again = 1 }
      $1 == "=" && $3 == n && substr(cmd, 1, 5) != "81 E2" && !(stamp && substr(cmd, 4, 5) == "D6 98") {
        refused = apdu; what = n " (" cmd ")" }
      END { if (refused != "" && !again) print what }' card-first.log)
    [ -z "$writes" ] || echo "exit 0 though write $writes was refused"
    return
  fi
  writes=$(awk -v n="$n" -v stamp="$stamp" '/^> / { cmd = $2 " " $3 " " $4 " " $5 }
    $1 == "=" && $3 > n && substr(cmd, 1, 5) != "81 E2" && !(stamp && substr(cmd, 4, 5) == "D6 98") {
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
  module=$build/lib/libdunvalep11.so.3
  fx=$(dirname "$dir")/fixtures
  state=$dir/card.state
  cd "$dir"
  # The reader free again for the next N, when the Ns share a bench.
  trap 'card_out && keep_logs' EXIT
  start_bench
  local card=(--jc2 --pkcs15) fault=()
  case $road in initpin | init) card=(--jc2) ;; esac
  [ "$n" = 0 ] || [ "$n" = reference ] || { [ "$kind" = refuse ] && fault=(--refuse-write "$n") || fault=(--pull-after "$n"); }
  # The roads that start from an earlier road's card.
  case $road in
  import-stale)
    card setup "${card[@]}" --refuse-write 2
    p11 --login --pin 1234 --delete-object --type privkey --id 45 > setup.out 2>&1 || true
    card_out
    ;;
  initpin)
    card setup "${card[@]}"
    init_token > setup.out 2>&1 || true
    card_out
    ;;
  esac
  local reasons=() reason line
  card first "${card[@]}" --trace "${fault[@]}"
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
  if [ "$first_rc" = 0 ]; then
    ! grep -qi 'error' first.out || reasons+=("exit 0 but \"$(grep -i -m1 error first.out)\"")
    if [ "$n" != 0 ] && [ "$n" != reference ]; then
      reason=$(unmade)
      [ -z "$reason" ] || reasons+=("$reason")
    fi
  else
    grep -qi 'error\|fail\|no slot with a token' first.out || reasons+=("exit $first_rc without an error message")
  fi
  local left=()
  while IFS= read -r line; do
    if [ "$first_rc" != 0 ] && [ "${line#\~}" != "$line" ]; then left+=("${line#\~}"); else reasons+=("${line#\~}"); fi
  done < <(check first)
  # After an error the road is run again, unless the card left with the whole result on it before
  # the answer came (a user who lists the token sees it there). A refused write leaves nothing
  # the module did not know of: what the road makes again after it is one too many.
  local retried=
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
  local said
  said="exit $first_rc \"$(told first)\""
  keep_logs
  case $n in 0 | reference) said+=", $(grep -c '^= write' card-first.log) writes" ;; esac
  [ ${#left[@]} = 0 ] || said+=", left $(printf '%s, ' "${left[@]}" | sed 's/, $//')"
  if [ ${#reasons[@]} -gt 0 ]; then
    reason=$(printf '%s; ' "${reasons[@]}")
    echo "$n $kind FAIL ${reason%; } [first: $said${retried:+; $retried}]" | tee result
  else
    echo "$n $kind OK first: $said${retried:+; $retried}" | tee result
  fi
}

# The files the roads write and sign, once a sweep.
fixtures() {
  mkdir -p "$1"
  cd "$1"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj /CN=sweep -days 30 -outform DER -out c.der 2> /dev/null
  openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k.der
  openssl pkey -in k.pem -pubout -out k.pub.pem
  head -c 1500 /dev/urandom > d.bin
  echo "signed by every key after each try" > data.bin
}

case ${1:-} in
--one) shift && one "$@" ;;
--job) shift && sweep_job "$self" "$@" ;;
*)
  # The road's folder holds the fixtures beside the Ns.
  args=("$@") out=
  while [[ ${1:-} == -* ]]; do
    case $1 in -j | --timeout) shift 2 ;; --out) out=$2 && shift 2 ;; *) shift ;; esac
  done
  [ $# -ge 2 ] && sweep_numbers "$1" > /dev/null || usage
  out=${out:-$build/fault-sweep/lib-$1-$2}
  (fixtures "$out/fixtures")
  # The road without a fault first: its trace gives the writes a pulled card did not get.
  limit=900
  sweep_job "$self" "$1" "$2" reference "$out" | sed 's/^/the road without a fault: /'
  sweep_main "$self" --out "$out" "${args[@]}" ;;
esac; exit # read to here before it runs: an edit meanwhile cannot shift what runs next
