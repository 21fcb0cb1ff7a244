#!/usr/bin/env bash
# The hardware self-enrolment with the token refusing its first write of the user's
# certificate (the emulated demo token in reader 0 with --refuse-write 22, put in by the
# caller): one box naming the step and the kept certificate, no success line; then the same
# order again in a new zedka, which stores the kept certificate with the key pair of the
# first run, asks the server for nothing more and leaves no other key pair on the token.
#   sehardware_retry_bench_check.sh SRC BUILD
set -euo pipefail
src=$1
build=$2
export ZEDKA_BUILD=$build DUNVALE_BUILD_DIR=$build DEBUG_KELMO_DEV=1
. "$src/desktop/ui/shot/tests/enrol_work.sh"
# The kept certificate goes under the data folder: this check's own.
export XDG_DATA_HOME=$work/data
module=$build/lib/libdunvalep11.so.3
fail=0
complain() {
  echo "$*"
  fail=1
}
enrol() { # enrol FOLDER STEP...: zedka-shot through the self-enrolment button
  self_enrol "$@" || complain "shot.sh ended with $?: $(cat "$1.out")"
}

enrol first 'CertificatePassword: type lineEdit=demo123; press okButton' 'QMessageDialog: press okButton'
box=$(sed -n $'s/^BOX\t[^\t]*\t[^\t]*\t//p' first/dump.txt)
kept=$XDG_DATA_HOME/zedka/kept-certificates/12-3456-7890.pem
case "$box" in
"Storing your certificate on the token failed: the token refused the operation (0x"*"). The certificate the server issued for you was kept in \"$kept\""*) ;;
*) complain "the box: $box" ;;
esac
[ "$(grep -c $'^BOX\t' first/dump.txt)" = 1 ] || complain "not one box: $(grep $'^BOX\t' first/dump.txt)"
if grep -q $'^STATUSLOG\tYour certificate.*successfully' first/dump.txt; then
  complain "a success line after the failure: $(grep $'^STATUSLOG' first/dump.txt)"
fi
[ "$(stat -c %a "$kept" 2> /dev/null)" = 600 ] || complain "the kept certificate: $(ls -l "$kept" 2>&1)"

enrol again
turns=$(ls again | grep '^dialog-' | paste -sd, || true)
[ "$turns" = dialog-1-SelfEnrollment.png,dialog-2-ShowPersonalDataDialog.png,dialog-3-QLoginDialog.png ] ||
  complain "turns of the second run: $turns"
if grep -q $'^BOX\t' again/dump.txt; then complain "a box: $(grep $'^BOX\t' again/dump.txt)"; fi
for line in $'STATUSLOG\tYour certificate was imported successfully' \
  $'STATUSLOG\tYour certificate chain was imported successfully' $'WAITS\t0' $'RUNS\t0'; do
  grep -qxF "$line" again/dump.txt || complain "missing in the second dump: $line"
done
[ ! -e "$kept" ] || complain "the kept certificate is still there"
[ "$(ls e/requests/ | grep -c -- '-ImportPKCS10.xml$')" = 1 ] || complain "ImportPKCS10 asked again: $(ls e/requests)"
[ "$(ls e/requests/ | grep -c -- '-AssociateKeyPair.xml$')" = 1 ] || complain "AssociateKeyPair again"

# The token: the demo pair and the enrolled one, tied to its certificate; no other pair.
read_enrolled || fail=1
key_pair_of "$id" ana.pem || fail=1
only_pairs "$id" || fail=1

[ "$fail" = 0 ] || cat first/dump.txt again/dump.txt
exit "$fail"
