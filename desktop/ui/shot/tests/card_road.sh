# shellcheck shell=bash
# Sourced by the roads tried with a failing card (the pulled-card checks, scripts/fault-sweep.sh),
# with $src, $build and $road set: the card bench, the road's card (the blank applet for init, the
# demo token for every other road), the boxes of a dump, the objects left without an ID and the
# Initialize Token wizard's answers.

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
