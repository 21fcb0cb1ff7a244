#!/usr/bin/env bash
# Starts, shows and ends the enrolment test server of this build.
#   enrolserver.sh [--dir DIR] up [SERVER OPTIONS] | down | status
# DIR (default build/enrolserver) holds the server's files, requests/, requests.log,
# url and server.pid. The build folder is $DUNVALE_BUILD_DIR or build/. `up` waits
# $ENROLSERVER_UP_TIMEOUT seconds (default 10) for the URL.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${DUNVALE_BUILD_DIR:-$here/build}
program=$build/bin/dunvale-enrolserver
dir=$build/enrolserver
if [ "${1:-}" = --dir ]; then
    [ $# -ge 2 ] || { echo "enrolserver: --dir needs a folder" >&2; exit 2; }
    dir=$2
    shift 2
fi
command=${1:-}
[ $# -gt 0 ] && shift

# The recorded pid, only while it is still the server (a reused pid is left alone).
running_pid() {
    local pid
    pid=$(cat "$dir/server.pid" 2>/dev/null) || return 1
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    local argv0
    argv0=$(tr '\0' '\n' < "/proc/$pid/cmdline" 2>/dev/null | head -n 1) || return 1
    [ "$(basename -- "$argv0")" = dunvale-enrolserver ] || return 1
    echo "$pid"
}

case $command in
up)
    if pid=$(running_pid); then
        echo "enrolserver: already running at $(cat "$dir/url") (pid $pid)" >&2
        exit 1
    fi
    [ -x "$program" ] || { echo "enrolserver: $program is not built" >&2; exit 1; }
    mkdir -p "$dir"
    chmod 700 "$dir"
    rm -f "$dir/url" "$dir/server.pid"
    setsid "$program" --dir "$dir" --log "$dir/requests.log" "$@" > "$dir/server.out" 2>&1 < /dev/null &
    pid=$!
    for _ in $(seq $((${ENROLSERVER_UP_TIMEOUT:-10} * 10))); do
        url=$(sed -n 's/^URL //p' "$dir/server.out")
        [ -n "$url" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "${url:-}" ]; then
        kill "$pid" 2>/dev/null || true
        echo "enrolserver: did not start:" >&2
        cat "$dir/server.out" >&2
        exit 1
    fi
    echo "$url" > "$dir/url"
    echo "$pid" > "$dir/server.pid"
    echo "enrolserver: $url (pid $pid)"
    ;;
down)
    if pid=$(running_pid); then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
        echo "enrolserver: stopped (pid $pid)"
    else
        echo "enrolserver: not running"
    fi
    rm -f "$dir/url" "$dir/server.pid"
    ;;
status)
    if running_pid > /dev/null; then
        cat "$dir/url"
    else
        echo "enrolserver: not running"
        exit 1
    fi
    ;;
*)
    echo "usage: enrolserver.sh [--dir DIR] up [SERVER OPTIONS] | down | status" >&2
    exit 2
    ;;
esac
