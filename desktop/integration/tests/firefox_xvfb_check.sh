#!/usr/bin/env bash
# zedka-shot --act onMenu_Preferences_ConfigureFirefox on a virtual display, over a
# fixture profile in a HOME of its own: a first press before any row is picked does
# nothing, the second installs, the box is answered.
set -euo pipefail
src=$1
build=$2
fake=$3
[ -r /usr/bin/firefox ] || { echo "no /usr/bin/firefox: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ff=$work/home/.config/mozilla/firefox
mkdir -p "$ff/a.default" "$ff/b.default-esr"
printf '[Profile1]\nName=default\nIsRelative=1\nPath=a.default\nDefault=1\n\n[Profile0]\nName=default-esr\nIsRelative=1\nPath=b.default-esr\n\n[Install3B6073811A6ABF12]\nDefault=b.default-esr\nLocked=1\n' > "$ff/profiles.ini"
internal=$'library=\nname=NSS Internal PKCS #11 Module'
printf '%s\n\n' "$internal" > "$ff/a.default/pkcs11.txt"
printf '%s\n\n' "$internal" > "$ff/b.default-esr/pkcs11.txt"
chmod 600 "$ff"/*/pkcs11.txt
export HOME=$work/home XDG_CONFIG_HOME= FAKEP11_SLOTS="0x1:present:Fake Token" ZEDKA_BUILD=$build
printf 'QInstallFirefoxDialog: press installButton; pick treeWidget=Firefox\nQInstallFirefoxDialog: press installButton\nQMessageDialog: press okButton\n' |
  timeout 100 "$src/scripts/shot.sh" s --lib "$fake" --act onMenu_Preferences_ConfigureFirefox --script - > log 2>&1 ||
  { echo "shot.sh ended with $?"; cat log; exit 1; }
fail=0
expect() {
  grep -qxF "$1" s/dump.txt || { echo "missing in dump: $1"; fail=1; }
}
expect $'ROW\t1\ttreeWidget\t0\tFirefox'
expect $'WIDGET\t1\tinstallButton\tbutton\tshown\tdisabled\tInstall'
expect $'WIDGET\t1\tuninstallButton\tbutton\tshown\tdisabled\tUninstall'
expect $'WIDGET\t2\tinstallButton\tbutton\tshown\tenabled\tInstall'
expect $'WIDGET\t2\tuninstallButton\tbutton\tshown\tenabled\tUninstall'
expect $'BOX\t3\tinformation\tSuccess. Morvane has been successfully installed in Firefox'
for png in dialog-1-QInstallFirefoxDialog.png dialog-3-QMessageDialog.png; do
  size=$(od -An -tu1 -j16 -N8 "s/$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$size" = 800x600 ] || { echo "$png is $size"; fail=1; }
done
[ "$(cat "$ff/b.default-esr/pkcs11.txt"; echo .)" = "$internal"$'\n\nlibrary=libdunvalep11.so\nname=Morvane PKCS #11 Library\n\n.' ] ||
  { echo "in-use profile:"; cat "$ff/b.default-esr/pkcs11.txt"; fail=1; }
[ "$(stat -c %a "$ff/b.default-esr/pkcs11.txt")" = 600 ] || { echo "mode changed"; fail=1; }
[ "$(cat "$ff/a.default/pkcs11.txt"; echo .)" = "$internal"$'\n\n.' ] || { echo "the other profile changed"; fail=1; }
[ "$fail" = 0 ] || cat s/dump.txt
exit "$fail"
