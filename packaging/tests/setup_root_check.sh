#!/usr/bin/env bash
# The one root step of scripts/setup.sh (and so of scripts/package.sh): with the packages
# present nothing runs as root; with one missing it runs as root, through sudo, or, on a Debian
# without sudo, through su; and says what to run when su fails. apt-get, sudo, su, id and
# dpkg-query are stand-ins: apt-get writes down how it was called and through what.
# Usage: setup_root_check.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# row NAME UID MISSING SUDO SU_WORKS EXIT CALLS: CALLS is what the stand-ins wrote down
row() {
    local name=$1 uid=$2 missing=$3 sudo=$4 su_works=$5 want_exit=$6 want_calls=$7 bin code=0 calls
    bin=$work/$name/bin
    mkdir -p "$bin"
    # A PATH of its own: only these tools, so that a sudo of the machine is not found.
    for tool in bash sh dirname grep cat; do
        ln -s "$(command -v "$tool")" "$bin/$tool"
    done
    printf '#!/bin/sh\necho %s\n' "$uid" >"$bin/id"
    printf '#!/bin/sh\ncase " %s " in *" $3 "*) exit 1 ;; esac\necho "install ok installed"\n' "$missing" \
        >"$bin/dpkg-query"
    printf '#!/bin/sh\necho "${VIA:-direct} apt-get $*" >>"%s"\n' "$work/$name/calls" >"$bin/apt-get"
    [ "$sudo" = yes ] && printf '#!/bin/sh\nVIA=sudo exec "$@"\n' >"$bin/sudo"
    if [ "$su_works" = yes ]; then
        printf '#!/bin/sh\n[ "$1 $2" = "root -c" ] && VIA=su exec sh -c "$3"\n' >"$bin/su"
    else
        printf '#!/bin/sh\necho "su: Authentication failure" >&2\nexit 1\n' >"$bin/su"
    fi
    chmod +x "$bin"/*
    env -i PATH="$bin" SETUP_INSTALL_ONLY=1 SETUP_RELEASE_ONLY=1 "$bin/bash" "$src/scripts/setup.sh" \
        </dev/null >"$work/$name/out" 2>&1 || code=$?
    calls=$(cat "$work/$name/calls" 2>/dev/null | tr '\n' ';' || true)
    if [ "$code" = "$want_exit" ] && [ "$calls" = "$want_calls" ]; then
        echo "ok: $name"
    else
        echo "FAILED: $name: exit $code (not $want_exit), calls '$calls' (not '$want_calls'):"
        sed 's/^/    /' "$work/$name/out"
        fail=1
    fi
}

install() { echo "$1 apt-get update -qq;$1 apt-get install -y -qq --no-install-recommends cmake lintian;"; }
row nothing_missing_needs_no_root 1000 "" no no 0 ""
row as_root 0 "cmake lintian" no no 0 "$(install direct)"
row through_sudo 1000 "cmake lintian" yes no 0 "$(install sudo)"
row through_su_without_sudo 1000 "cmake lintian" no yes 0 "$(install su)"
row su_refused_says_what_to_run 1000 "cmake lintian" no no 1 ""
grep -q "as root, run: apt-get install cmake lintian" "$work/su_refused_says_what_to_run/out" ||
    { echo "FAILED: no line saying what to run as root"; fail=1; }
exit "$fail"
