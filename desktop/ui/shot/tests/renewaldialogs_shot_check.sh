#!/usr/bin/env bash
# The renewal's input dialogs through scripts/shot.sh on a virtual display, as a new
# user would try them.
#   renewaldialogs_shot_check.sh inputs SRC BUILD FAKEP11   passphrase, e-mail, folder, PKCS#12 file
#   renewaldialogs_shot_check.sh token SRC BUILD            the digital-ID choice on the Java Card v2
#                                                           demo token in reader 0 (card put in by the caller)
# No password typed here may reach a dump, the program's output or its log.
set -euo pipefail
mode=$1
src=$2
build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export ZEDKA_BUILD=$build
fail=0

shot() { # shot DIR ARGS...: one run, its output kept in DIR.log
  local dir=$1
  shift
  timeout 100 "$src/scripts/shot.sh" "$dir" --log "$work/$dir.zedka.log" "$@" > "$dir.log" 2>&1 ||
    { echo "shot.sh $dir ended with $?"; cat "$dir.log"; fail=1; }
}
expect() { # expect DIR LINE
  grep -qxF "$2" "$1/dump.txt" || { echo "missing in $1/dump.txt: $2"; fail=1; }
}
secret() { # secret TEXT DIR...: TEXT is nowhere in what the runs left
  local text=$1
  shift
  for dir in "$@"; do
    if grep -qF -- "$text" "$dir/dump.txt" "$dir.log" "$work/$dir.zedka.log" 2>/dev/null; then
      echo "the secret typed in $dir shows in its output"
      fail=1
    fi
  done
}

if [ "$mode" = inputs ]; then
  fake=$4
  export FAKEP11_SLOTS="0x1:present:Fake Token"
  shot p1 --lib "$fake" --dialog QDefinePassphrase --arg 'Personal A3' \
    --step 'QDefinePassphrase: type newPassword=Qwe12; type confirmPassword=Qwe12'
  expect p1 $'BALLOON\t2\tshown\tPassphrase must have length between\\n6 and 10 characters.'
  expect p1 $'WIDGET\t2\tokButton\tbutton\tshown\tdisabled\tConfirm'
  expect p1 $'ESCAPED\t2'
  expect p1 $'RESULT\tQDefinePassphrase\t0'
  shot p2 --lib "$fake" --dialog QDefinePassphrase --arg 'Personal A3' \
    --step 'QDefinePassphrase: type newPassword=Qwerty7; type confirmPassword=Qwerty7; press okButton'
  expect p2 $'RESULT\tQDefinePassphrase\t1'
  expect p2 $'VALUE\tgetPassphrase\t<password>'
  secret Qwe12 p1
  secret Qwerty7 p2

  shot e1 --lib "$fake" --dialog QDefineEmail --arg ana@example.org --arg 'Personal A3' \
    --step 'QDefineEmail: type newEmail=a@bc'
  expect e1 $'BALLOON\t2\tshown\tPlease confirm if the email is correct.'
  expect e1 $'WIDGET\t2\tokButton\tbutton\tshown\tdisabled\tConfirm'
  expect e1 $'WIDGET\t1\tcurrentEmail\tedit\tshown\treadonly\tana@example.org'
  shot e2 --lib "$fake" --dialog QDefineEmail --arg ana@example.org --arg 'Personal A3' \
    --step 'QDefineEmail: type newEmail=a@bcd; press okButton'
  expect e2 $'RESULT\tQDefineEmail\t1'
  expect e2 $'VALUE\tgetEmail\ta@bcd'

  mkdir F1 F2
  echo kept > F1/Ana_Souza_7.p12
  printf '%s\n' "SelectFolderST: choose fileButton=$work/F1; type newPassword=p12pass9; type confirmPassword=p12pass9" \
    'QMessageDialog: press okButton' 'SelectFolderST: press okButton' > s1.script
  shot s1 --lib "$fake" --dialog SelectFolderST --arg Ana_Souza_7.p12 --file F2 --script s1.script
  expect s1 $'BOX\t2\terror\tThe chosen folder already contains a file with the chosen name.'
  expect s1 $'WIDGET\t3\tfileEdit\tedit\tshown\tenabled\t'"$work/F2/Ana_Souza_7.p12"
  expect s1 $'VALUE\tgetFolderPath\t'"$work/F2/"
  expect s1 $'VALUE\tgetPassword\t<password>'
  [ "$(cat F1/Ana_Souza_7.p12)" = kept ] || { echo "the file in F1 changed"; fail=1; }
  [ -z "$(ls F2)" ] || { echo "the dialog wrote into F2"; fail=1; }
  secret p12pass9 s1

  touch ana.p12
  shot i1 --lib "$fake" --dialog QImportP12FileDialog \
    --step "QImportP12FileDialog: choose fileButton=$work/ana.p12; press okButton"
  expect i1 $'WIDGET\t2\tfileEdit\tedit\tshown\tenabled\t'"$work/ana.p12"
  expect i1 $'WIDGET\t2\tokButton\tbutton\tshown\tdisabled\tOK'
  expect i1 $'RESULT\tQImportP12FileDialog\t0'
  shot i2 --lib "$fake" --dialog QImportP12FileDialog \
    --step "QImportP12FileDialog: choose fileButton=$work/ana.p12; type passwordEdit=Kp12word; press okButton"
  expect i2 $'RESULT\tQImportP12FileDialog\t1'
  expect i2 $'VALUE\tgetFilePath\t'"$work/ana.p12"
  secret Kp12word i2
elif [ "$mode" = token ]; then
  printf '%s\n' 'QLoginDialog: type PINEdit=1234; press okButton' 'QSelectDigitalIDDialog: press okButton' > d1.script
  shot d1 --dialog QSelectDigitalIDDialog --token 0xcd01 --script d1.script
  expect d1 $'TURN\t1\tQLoginDialog\t800x600'
  expect d1 $'RESULT\tQLoginDialog\t1'
  expect d1 $'TURN\t2\tQSelectDigitalIDDialog\t800x600'
  expect d1 $'RESULT\tQSelectDigitalIDDialog\t1'
  expect d1 $'VALUE\tcount\t1'
  item=$(grep $'^ITEM\t2\tdigitalIDsComboBox\t0\tDunvale Test Certificate\t0x' d1/dump.txt || true)
  [ -n "$item" ] || { echo "no item for the demo token's digital ID"; fail=1; }
  expect d1 $'VALUE\tselectedCertificateHandle\t'"${item##*$'\t'}"
  [ -s d1/dialog-2-QSelectDigitalIDDialog.png ] || { echo "no picture of the digital-ID turn"; fail=1; }
  # The PIN field was empty when it was dumped, and the log has no PIN line.
  expect d1 $'WIDGET\t1\tPINEdit\tedit\tshown\tenabled\t'
else
  echo "unknown mode $mode"
  exit 2
fi

[ "$fail" = 0 ] || for d in */; do [ -f "$d/dump.txt" ] && { echo "== $d"; cat "$d/dump.txt"; }; done
exit "$fail"
