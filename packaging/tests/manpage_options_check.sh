#!/usr/bin/env bash
# The manual page offers what the program answers: the options of `zedka --help`'s usage line,
# the page's synopsis and its OPTIONS entries are the same set.
#   manpage_options_check.sh ZEDKA PAGE    (PAGE: the configured zedka.1)
set -euo pipefail
zedka=$1
page=$2
options() { grep -oE -- '(^|[][ |,])-{1,2}[a-z][a-z-]*' | grep -oE -- '-{1,2}[a-z][a-z-]*' | sort -u | paste -sd' '; }
# section NAME: the page's lines from .SH NAME to the next .SH, roff dashes made plain
section() { awk -v name="$1" '/^\.SH / { inside = ($2 == name) ; next } inside' "$page" | sed 's/\\-/-/g'; }

usage=$(env -u DISPLAY -u WAYLAND_DISPLAY "$zedka" --help | sed -n 's/^Usage: zedka //p' | options)
synopsis=$(section SYNOPSIS | options)
listed=$(section OPTIONS | awk 'previous == ".TP" { print } { previous = $0 }' | options)
fail=0
[ -n "$usage" ] || { echo "no options in zedka --help's usage line"; fail=1; }
[ "$synopsis" = "$usage" ] || { echo "the synopsis offers '$synopsis', zedka --help '$usage'"; fail=1; }
[ "$listed" = "$usage" ] || { echo "OPTIONS lists '$listed', zedka --help '$usage'"; fail=1; }
[ "$fail" = 0 ] && echo "ok: $usage"
exit "$fail"
