#!/usr/bin/env bash
# The card test bench: pcscd with vsmartcard's virtual readers, and emulated cards in them.
#
#   bench.sh [--dir DIR] start        make sure pcscd runs (start it when none does) and keep it in use
#   bench.sh [--dir DIR] stop         stop what start started: pcscd only if it was started here
#   bench.sh [--dir DIR] card-in NAME [emulator args]   run dunvale-cardemu until card-out NAME
#   bench.sh [--dir DIR] card-out NAME
#   bench.sh [--dir DIR] with-card [emulator args] -- COMMAND [ARGS...]
#                                     a card in the reader for the command's duration
#   bench.sh [--dir DIR] up [emulator args]   start + a card (by hand; see docs/testing.md); with
#                                     --sm optional|mandatory also DIR/home/.morvane/registry with the
#                                     emulator's secure-channel keys, with --unregistered the same file
#                                     with the standard --jc2 card as a known card; and the DUNVALE_HOME
#                                     to export
#   bench.sh [--dir DIR] down                 its opposite
#   bench.sh [--dir DIR] registry HOME [emulator args]   only the registry up writes, as
#                                     HOME/.morvane/registry
#   bench.sh [--dir DIR] status
#
# DIR (default build/bench) holds bench.env, written by CMake with the paths of this build's
# programs, and the pid files and logs (DUNVALE_BENCH_STATE_DIR holds those when set). Only
# processes recorded there are ever ended, by pid.
# There is one pcscd per machine and test runs of other trees may share it: each run registers
# with a shared lock while it runs. A pcscd started here that another run still uses is left
# running and handed over: the next bench that starts adopts it and stops it in its turn.
# (pcscd --auto-exit is no help: the pcsc-lite 1.9.9 daemon does not end on its auto-exit alarm.)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
dir=$here/../../../build/bench
if [ "${1:-}" = --dir ]; then
    dir=$2
    shift 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

users_lock=${DUNVALE_BENCH_USERS_LOCK:-/tmp/dunvale-pcscd-users.lock}
start_lock=${DUNVALE_BENCH_START_LOCK:-/tmp/dunvale-pcscd-start.lock}
bench_lock=${DUNVALE_BENCH_LOCK:-/tmp/dunvale-pcsc-bench.lock}
orphan=${DUNVALE_BENCH_ORPHAN:-/tmp/dunvale-pcscd-orphan.pid}
pcscd_pidfile=/run/pcscd/pcscd.pid

say() { echo "bench: $*"; }
die() {
    echo "bench: $*" >&2
    exit 1
}

[ -f "$dir/bench.env" ] || die "$dir/bench.env missing: configure and build the tree first"
probe=$(sed -n 's/^probe=//p' "$dir/bench.env")
cardemu=$(sed -n 's/^cardemu=//p' "$dir/bench.env")
[ -x "$probe" ] && [ -x "$cardemu" ] || die "build dunvale-bench-probe and dunvale-cardemu first"
# A bench of its own (scripts/private-bench.sh) keeps its pid files and logs apart from the
# tree's others, which run beside it with other pcscds.
if [ -n "${DUNVALE_BENCH_STATE_DIR:-}" ]; then
    mkdir -p "$DUNVALE_BENCH_STATE_DIR"
    dir=$(cd "$DUNVALE_BENCH_STATE_DIR" && pwd)
fi

# alive PID [NAME]: the process runs and its command name is NAME, when given (pids get reused).
# A zombie counts as gone: an orphan waits for init to reap it.
alive() {
    local stat comm state
    [ -n "$1" ] || return 1
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    comm=${stat#*(}
    comm=${comm%)*}
    state=${stat##*) }
    state=${state%% *}
    [ -z "${2:-}" ] || [ "$comm" = "$2" ] || return 1
    [ "$state" != Z ]
}

# end PIDFILE NAME: terminate the recorded process, if it is still the one recorded.
end() {
    local pid
    pid=$(cat "$1" 2>/dev/null || true)
    rm -f "$1"
    alive "$pid" "$2" || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do
        alive "$pid" "$2" || return 0
        sleep 0.1
    done
    say "$2 ($pid) ignored SIGTERM; killing it"
    kill -KILL "$pid" 2>/dev/null || true
}

running_pcscd() {
    local pid
    pid=$(tr -dc 0-9 2>/dev/null <"$pcscd_pidfile" || true) # pcscd ends it with a NUL
    alive "$pid" pcscd && echo "$pid"
}

start() {
    exec 8>>"$start_lock"
    chmod 666 "$start_lock" 2>/dev/null || true
    flock -w 300 8 || die "another bench keeps $start_lock"
    local pid ours
    ours=$(cat "$dir/pcscd.pid" 2>/dev/null || true)
    if pid=$(running_pcscd); then
        if [ "$pid" = "$ours" ]; then
            say "pcscd $pid, started by this bench before, still runs"
        elif [ "$pid" = "$(cat "$orphan" 2>/dev/null || true)" ]; then
            say "adopting pcscd $pid, left running by an earlier bench"
            echo "$pid" >"$dir/pcscd.pid"
            rm -f "$orphan"
        else
            say "using the running pcscd ($pid)"
            rm -f "$dir/pcscd.pid"
        fi
    else
        command -v pcscd >/dev/null || die "pcscd not installed (scripts/setup.sh installs it)"
        [ -e /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] || die "vsmartcard-vpcd not installed"
        setsid pcscd --foreground >>"$dir/pcscd.log" 2>&1 </dev/null 7>&- 8>&- 9>&- &
        pid=$!
        echo "$pid" >"$dir/pcscd.pid"
        rm -f "$(events_of 0)" "$(events_of 1)" # counts of an earlier pcscd
        for _ in $(seq 100); do
            [ "$(running_pcscd || true)" = "$pid" ] && break
            # Until it runs pcscd the child is still the shell or setsid.
            alive "$pid" || break
            sleep 0.1
        done
        [ "$(running_pcscd || true)" = "$pid" ] || die "pcscd did not start; see $dir/pcscd.log"
        say "started pcscd ($pid)"
    fi
    end "$dir/holder.pid" dunvale-bench-p
    setsid "$probe" hold "$users_lock" >>"$dir/holder.log" 2>&1 </dev/null 7>&- 8>&- 9>&- &
    echo $! >"$dir/holder.pid"
    "$probe" wait-readers 30 || die "pcscd does not list the virtual readers"
}

stop() {
    for f in "$dir"/card-*.pid; do
        [ -e "$f" ] && end "$f" dunvale-cardemu
    done
    end "$dir/holder.pid" dunvale-bench-p
    [ -f "$dir/pcscd.pid" ] || return 0
    local pid
    pid=$(cat "$dir/pcscd.pid")
    exec 8>>"$start_lock"
    flock -w 300 8 || die "another bench keeps $start_lock"
    exec 9>>"$users_lock"
    if flock -x -w "${DUNVALE_BENCH_STOP_WAIT:-60}" 9; then
        end "$dir/pcscd.pid" pcscd
        say "stopped pcscd ($pid)"
    else
        mv -f "$dir/pcscd.pid" "$orphan"
        chmod 666 "$orphan" 2>/dev/null || true
        say "pcscd ($pid) is still used by another test run: left running for the next bench"
    fi
}

# events_of READER: the file with pcscd's count of the reader's insertions and removals when the
# last card put in here showed (dunvale-bench-probe wait-card).
events_of() { echo "$dir/reader-$1.events"; }

reader_of() {
    local reader=0
    while [ $# -gt 0 ]; do
        case $1 in
        --reader) reader=$2; shift ;;
        --port) reader=$(($2 - 35963)); shift ;;
        esac
        shift
    done
    echo "$reader"
}

card_in() {
    local name=$1
    shift
    local reader log=$dir/card-$name.log
    reader=$(reader_of "$@")
    [ -f "$dir/card-$name.pid" ] && end "$dir/card-$name.pid" dunvale-cardemu
    # A card that another client just pulled can still show for a poll or two; inserting now would
    # leave that card's answers in front of the caller. And a client that unpowers a pulled card
    # has pcscd show the reader empty before its poller saw the card go: a card put in before the
    # poller's next look would pass for the old one and never show. So the reader must be empty
    # and pcscd's count of its insertions and removals past the one of the last card put in here.
    "$probe" wait-card "$reader" absent 30 "$(events_of "$reader")" ||
        die "reader $reader still shows another card"
    : >"$log"
    setsid "$cardemu" "$@" >>"$log" 2>&1 </dev/null 7>&- 8>&- 9>&- &
    echo $! >"$dir/card-$name.pid"
    "$probe" wait-card "$reader" present 30 "$(events_of "$reader")" || {
        cat "$log" >&2
        die "the card did not show in reader $reader"
    }
}

sm_of() {
    local sm=off
    while [ $# -gt 0 ]; do
        [ "$1" = --sm ] && [ $# -gt 1 ] && sm=$2
        shift
    done
    echo "$sm"
}

# has_flag FLAG ARGS...: FLAG is among ARGS.
has_flag() {
    local flag=$1
    shift
    while [ $# -gt 0 ]; do
        [ "$1" = "$flag" ] && return 0
        shift
    done
    return 1
}

# The card key (chip identifier and card information, as the support library reads them) of the
# emulator's standard --jc2 card as delivered (its card information changes once it is formatted).
known_card_key=c0ffee19000019630200000d0000

# bench_home HOME SM UNREGISTERED: HOME/.morvane/registry for a user of the bench, the shipped one plus what the
# card asks for: with SM on, the emulator's SCP02 test keys, so the token library and the Java Card
# support library can open the applet's secure channel; with UNREGISTERED (1), the standard --jc2
# card as a known card, the template that registers the unregistered one. `up` keeps it in the bench
# directory; the user's own registry is never written. Keys stay in order, as the registry reads them.
bench_home() {
    local home=$1 sm=$2 unregistered=$3
    local keys shipped=$here/../../../deps/regwrapper3/data/registry
    local cards='HKEY_LOCAL_MACHINE\SOFTWARE\Dunvale\Morvane\2.0\Java Card'
    local models='HKEY_LOCAL_MACHINE\Software\Dunvale\Morvane\2.0\Cards'
    [ -f "$shipped" ] || die "$shipped missing"
    mkdir -p "$home/.morvane"
    keys="40,41,42,43,44,45,46,47,48,49,4a,4b,4c,4d,4e,4f"
    {
        cat "$shipped"
        if [ "$unregistered" = 1 ]; then
            # A card named by its registry entry has the model the entry's AppletType and Name make:
            # card type 25 then text, which only the built-in "Unspecified Java Card" (a v1 layout)
            # would match. Type 25 alone is laid out as the standard card is.
            printf '[%s]\r\n\r\n[%s\\Emulated Java Card v2]\r\n' "$models" "$models"
            printf '"ModelID"="JC43V2"\r\n"Model"=hex:19,00,00,00,00,00,00,00\r\n'
            printf '"Mask"=hex:ff,00,00,00,00,00,00,00\r\n\r\n'
            printf '[%s]\r\n\r\n[%s\\Cards]\r\n\r\n' "$cards" "$cards"
            printf '[%s\\Cards\\%s]\r\n' "$cards" "$known_card_key"
            printf '"%s"=hex:%s\r\n' "AE key" "$keys" "MAC key" "$keys" "KEK key" "$keys" "Master key" "$keys"
            printf '"AppletSignature"=hex:%s\r\n' "$(printf '%02x,' $(seq 0 127) | sed 's/,$//')"
            printf '"AppletType"=dword:00000019\r\n"Name"="Emulated Java Card v2"\r\n'
            printf '"AppletPath"="applets\\jc2.cap"\r\n\r\n'
        fi
        if [ "$sm" != off ]; then
            printf '[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\JavaCard]\r\n'
            printf '"EncKey"=hex:%s\r\n"MacKey"=hex:%s\r\n"DekKey"=hex:%s\r\n\r\n' "$keys" "$keys" "$keys"
        fi
    } >"$home/.morvane/registry.new"
    mv -f "$home/.morvane/registry.new" "$home/.morvane/registry"
    [ "$sm" = off ] || say "secure messaging on: the SCP02 test keys are in $home/.morvane/registry"
    [ "$unregistered" != 1 ] ||
        say "the known card \"Emulated Java Card v2\" is in $home/.morvane/registry"
    say "to use it:"
    echo "export DUNVALE_HOME=$home"
}

card_out() {
    local name=$1 reader=0
    [ -f "$dir/card-$name.args" ] && reader=$(cat "$dir/card-$name.args")
    end "$dir/card-$name.pid" dunvale-cardemu
    "$probe" wait-card "$reader" absent 30 "$(events_of "$reader")" || die "reader $reader still shows a card"
}

with_card() {
    local args=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        args+=("$1")
        shift
    done
    [ "${1:-}" = -- ] || die "with-card: '--' and a command expected"
    shift
    exec 7>>"$bench_lock"
    chmod 666 "$bench_lock" 2>/dev/null || true
    flock -w 600 7 || die "the virtual readers stay busy ($bench_lock)"
    local name=run$$
    reader_of "${args[@]}" >"$dir/card-$name.args"
    trap 'card_out '"$name"' >/dev/null 2>&1 || true; rm -f "$dir/card-'"$name"'.args"' EXIT
    card_in "$name" "${args[@]}"
    local rc=0
    "$@" || rc=$?
    card_out "$name"
    rm -f "$dir/card-$name.args"
    trap - EXIT
    return $rc
}

what=${1:-}
[ $# -gt 0 ] && shift
case $what in
start) start ;;
stop) stop ;;
card-in)
    [ $# -ge 1 ] || die "card-in NAME [emulator args]"
    name=$1
    shift
    reader_of "$@" >"$dir/card-$name.args"
    card_in "$name" "$@"
    ;;
card-out)
    [ $# -eq 1 ] || die "card-out NAME"
    card_out "$1"
    rm -f "$dir/card-$1.args"
    ;;
with-card) with_card "$@" ;;
up)
    start
    reader_of "$@" >"$dir/card-manual.args"
    card_in manual "$@"
    say "card in reader $(cat "$dir/card-manual.args"); 'bench.sh down' takes it out and stops the bench"
    sm=$(sm_of "$@")
    unregistered=0
    has_flag --unregistered "$@" && unregistered=1
    if [ "$sm" != off ] || [ "$unregistered" = 1 ]; then
        bench_home "$dir/home" "$sm" "$unregistered"
    fi
    ;;
registry)
    [ $# -ge 1 ] || die "registry HOME [emulator args]"
    home=$1
    shift
    unregistered=0
    has_flag --unregistered "$@" && unregistered=1
    bench_home "$home" "$(sm_of "$@")" "$unregistered"
    ;;
down)
    [ -f "$dir/card-manual.pid" ] && card_out manual
    rm -f "$dir/card-manual.args"
    stop
    ;;
status)
    if pid=$(running_pcscd); then say "pcscd $pid runs"; else say "no pcscd"; fi
    "$probe" list || true
    ;;
*) sed -n '2,22p' "$0"; exit 2 ;;
esac
