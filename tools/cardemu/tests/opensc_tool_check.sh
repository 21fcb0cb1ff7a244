#!/usr/bin/env bash
# OpenSC's opensc-tool, an outside PC/SC client, sees both virtual readers and the card that
# bench.sh with-card put into reader $1, and can talk to it.
set -euo pipefail
reader=${1:-1}
list=$(opensc-tool --list-readers)
echo "$list"
grep -q "Virtual PCD 00 00" <<<"$list"
grep -q "Virtual PCD 00 01" <<<"$list"
# The reader's line says a card is there.
grep -E "^ *$reader +Yes +Virtual PCD 00 0$reader" <<<"$list"
atr=$(opensc-tool --reader "$reader" --atr)
echo "ATR: $atr"
[ "$atr" = "3b:8a:01:44:75:6e:76:61:6c:65:45:6d:75:97" ]
reply=$(opensc-tool --reader "$reader" --send-apdu 00:A4:04:0C:09:F0:44:55:4E:56:45:4D:55:01 --send-apdu 00:B0:81:00:04 2>&1)
echo "$reply"
grep -q "SW1=0x90, SW2=0x00" <<<"$reply"
grep -q "48 65 6C 6C Hell" <<<"$reply" # the text EF, short FID 1 of the application
