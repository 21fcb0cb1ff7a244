#!/usr/bin/env bash
# Verify of a certificate whose OCSP responder is named by a host that the name service never
# answers for: in mount and network namespaces of its own, the resolver asks a local port that
# reads and drops (it gives up after a minute). zedka-certcheck and the viewer's Verify end
# within the whole verification's bound with a text that names the host, and Cancel on the
# overlay brings the viewer back while the lookup still hangs. Needs root (exit 77 otherwise).
set -euo pipefail
src=$1
build=$2
fake=$3
if [ "${4:-}" != inside ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root for its namespaces"; exit 77; }
  exec unshare -mn --propagation private "$0" "$src" "$build" "$fake" inside
fi
ip link set lo up
work=$(mktemp -d)
dropper=
cleanup() {
  [ -n "$dropper" ] && kill "$dropper" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
# A minute (two tries of 30 s) before the resolver itself gives up.
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:2\n' > resolv.conf
mount --bind resolv.conf /etc/resolv.conf
printf '127.0.0.1 localhost\n' > hosts
mount --bind hosts /etc/hosts
# Each question on a line, with the time it came.
python3 -u -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    s.recvfrom(4096)
    print("%.3f" % time.time(), flush=True)
' > questions 2>&1 &
dropper=$!
for _ in $(seq 100); do grep -q ready questions && break; sleep 0.1; done
grep -q ready questions || { echo "no dropping name server"; cat questions; exit 1; }

host=ocsp.unanswered.test
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=Lookup Root' \
  -days 3650 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout root.key -out root.pem 2> /dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=Lookup User' \
  -keyout user.key -out user.csr 2> /dev/null
printf 'keyUsage=digitalSignature\nauthorityInfoAccess=OCSP;URI:http://%s/\n' "$host" > user.ext
openssl x509 -req -in user.csr -CA root.pem -CAkey root.key -set_serial 9 -days 20 -extfile user.ext \
  -out user.pem 2> /dev/null
export SSL_CERT_FILE=$work/root.pem SSL_CERT_DIR=$work/no-anchors
export FAKEP11_SLOTS="0x1:present:Fake Token" FAKEP11_CERTS="0x1:$work/root.pem;0x1:$work/user.pem"
export ZEDKA_BUILD=$build
fail=0

# Seconds from the first question asked after line $1 of the questions until now; the lookup that
# question began cannot end before the resolver's minute is up.
since_question() {
  local first
  first=$(sed -n "$(($1 + 1))p" questions)
  [ -n "$first" ] || { echo none; return; }
  awk -v a="$first" -v b="$(date +%s.%N)" 'BEGIN { printf "%d", b - a }'
}
# The whole verification's bound (20 s) and a wide margin, far below the resolver's minute.
bound=45
ended_in_time() { # WHAT ASKED_BEFORE
  local took
  took=$(since_question "$2")
  if [ "$took" = none ]; then
    echo "$1: the name service was not asked"
    fail=1
  elif [ "$took" -ge "$bound" ]; then
    echo "$1: ended $took s after the name service was asked"
    fail=1
  fi
}

asked=$(wc -l < questions)
out=$(timeout 100 "$build/bin/zedka-certcheck" cert user.pem root.pem) || true
ended_in_time zedka-certcheck "$asked"
for line in "responder $host" "code 0x301d (12317)"; do
  grep -qxF "$line" <<< "$out" || { echo "zedka-certcheck: missing $line"; echo "$out"; fail=1; }
done

text="Failed to verify (0x301d). \\nReason: The OCSP responder's host name \"$host\" could not be resolved: the name service did not answer within the time limit\\nThis is about the certificate \"Lookup User\" of the path."
asked=$(wc -l < questions)
timeout 100 "$src/scripts/shot.sh" verify --lib "$fake" --show objects --select 'Lookup User' \
  --act onMenu_Object_ShowCertificateDetails --step 'QViewCertificateDialog: press verifyButton' \
  --step 'QMessageDialog: press okButton' --step 'QViewCertificateDialog: press cancelButton' > verify.log 2>&1 ||
  { echo "verify: shot.sh ended with $?"; cat verify.log; fail=1; }
ended_in_time Verify "$asked"
grep -qxF "BOX"$'\t'"2"$'\t'"error"$'\t'"$text" verify/dump.txt ||
  { echo "verify: no box naming the lookup"; grep -E $'^(BOX|TURN|WAIT)\t' verify/dump.txt; fail=1; }

asked=$(wc -l < questions)
timeout 100 "$src/scripts/shot.sh" cancel --lib "$fake" --show objects --select 'Lookup User' \
  --act onMenu_Object_ShowCertificateDetails --step 'QViewCertificateDialog: press verifyButton' \
  --step 'QWaitDialog: wait 1000; press cancelButton' --step 'QViewCertificateDialog: press cancelButton' \
  > cancel.log 2>&1 || { echo "cancel: shot.sh ended with $?"; cat cancel.log; fail=1; }
ended_in_time Cancel "$asked"
for line in $'WAIT\tCancelling the verification...' $'TURN\t2\tQViewCertificateDialog\t800x600' \
  $'RESULT\tQViewCertificateDialog\t0'; do
  grep -qxF "$line" cancel/dump.txt || { echo "cancel: missing $line"; fail=1; }
done
if grep -q $'^BOX\t' cancel/dump.txt; then
  echo "cancel: a cancelled Verify showed a box"
  fail=1
fi
[ "$fail" = 0 ] || { cat verify/dump.txt cancel/dump.txt questions; }
exit "$fail"
