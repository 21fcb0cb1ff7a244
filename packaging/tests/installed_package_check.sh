#!/usr/bin/env bash
# The Debian packages as a user meets them, without touching the machine: scripts/package.sh
# builds them, and in a mount namespace of this script's own /usr and /etc are the machine's
# with the packages' files laid over them (no ldconfig). Run with the demo token in reader 0
# (bench.sh with-card). No LD_LIBRARY_PATH and no developer setting:
#   - the module's package needs no Qt, and zedka's depends on it;
#   - dpkg keeps an edit of zedka's configuration in /etc when the packages go in again;
#   - pkcs11-tool finds the module by its bare name and lists the token;
#   - p11-kit lists the module and the token;
#   - zedka --version answers without a display, and its manual page names that version;
#   - the packages carry the version of the commit they were built from, and zedka's depends
#     on that very version of the module's; the changelog opens with it;
#   - the copyright file gives the licence zedka's About page names, and the fonts built in;
#   - the installed zedka starts on a virtual display in a home without a Documents folder,
#     makes it, logs there as /etc/morvane/configuration.ini says, and lists the token;
#   - so does it for another account started without HOME or a runtime folder, under that
#     account's home from the password database, leaving no runtime folder in /tmp;
#   - the README's lines for another NSS database, as written, in a home without one;
#   - a Firefox profile registered by zedka's installer loads the module (modutil).
# Usage: installed_package_check.sh SOURCE_DIR BUILD_DIR [configure options]
# The package is built in SOURCE_DIR/build-package-test, as deep below the sources as the
# developer tree, with its warning options: ccache serves most objects from that tree's
# compile. DUNVALE_PACKAGE_DEB names the packages already built (separated by spaces), to try
# them instead.
set -euo pipefail
# The installed programs as users run them: the machine's own /tmp, /etc/morvane and
# /usr/share/morvane, not the test run's stand-ins.
unset DUNVALE_TEST_ROOT
src=$1
build=$2
if [ "${3:-}" != inside ]; then
    [ "$(id -u)" -eq 0 ] || { echo "needs root for a private /usr: skipped"; exit 77; }
    start=$(date +%s)
    debs=${DUNVALE_PACKAGE_DEB:-$(CMAKE_ARGS="${*:3}" "$src/scripts/package.sh" "$src/build-package-test" | grep '\.deb$')}
    echo "packages: $debs ($(($(date +%s) - start)) s to build)"
    work=$(mktemp -d /tmp/dunvale-package.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    fail=0
    module_deb="" zedka_deb=""
    for deb in $debs; do
        dpkg-deb -x "$deb" "$work/root"
        case "$(dpkg-deb -f "$deb" Package)" in
        dunvale-pkcs11) module_deb=$deb ;;
        zedka) zedka_deb=$deb ;;
        esac
    done
    if [ -z "$module_deb" ] || [ -z "$zedka_deb" ]; then
        echo "FAILED: not the two packages: $debs"
        exit 1
    fi
    depends=$(dpkg-deb -f "$module_deb" Depends)
    if printf '%s\n' "$depends" | grep -qiE 'qt|libx'; then
        echo "FAILED: the module's package depends on Qt or X: $depends"
        fail=1
    else
        echo "ok: the module's package needs no Qt ($depends)"
    fi
    if dpkg-deb -f "$zedka_deb" Depends | grep -qE "(^|, )dunvale-pkcs11 \(= "; then
        echo "ok: zedka's package depends on the module's"
    else
        echo "FAILED: zedka's package does not depend on the module's: $(dpkg-deb -f "$zedka_deb" Depends)"
        fail=1
    fi
    # A version of each commit's own, so that apt installs a later build over an earlier one;
    # a tree with uncommitted changes adds its build's time, above its commit's own build.
    version=$(dpkg-deb -f "$module_deb" Version)
    if hash=$(git -C "$src" -c safe.directory='*' log -1 --format=%h 2>/dev/null); then
        if [[ "$version" =~ ^[0-9.]+\+git[0-9]{8}\.[0-9]{6}\."$hash"(\+local[0-9]{8}\.[0-9]{6})?$ ]] &&
            [ "$(dpkg-deb -f "$zedka_deb" Version)" = "$version" ]; then
            echo "ok: the packages carry the version of commit $hash ($version)"
        else
            echo "FAILED: the packages' versions $version, $(dpkg-deb -f "$zedka_deb" Version) name no commit $hash"
            fail=1
        fi
        # The commit's own build's version, from a clean copy of the commit.
        git clone -q --shared "$src" "$work/commit-tree" 2>/dev/null
        commit_version=$(cd "$work/commit-tree" && packaging/version.sh "${version%%+*}")
        if [ -n "$(git -C "$src" -c safe.directory='*' --no-optional-locks status --porcelain | head -1)" ]; then
            if [ "$version" != "$commit_version" ] && dpkg --compare-versions "$version" gt "$commit_version"; then
                echo "ok: built with uncommitted changes, the packages install over their commit's ($commit_version)"
            else
                echo "FAILED: built with uncommitted changes, $version does not sort above $commit_version"
                fail=1
            fi
        elif [ "$version" = "$commit_version" ]; then
            echo "ok: a clean tree's packages carry their commit's version"
        else
            echo "FAILED: a clean tree's packages are $version, their commit's $commit_version"
            fail=1
        fi
    fi
    if dpkg-deb -f "$zedka_deb" Depends | grep -qF "dunvale-pkcs11 (= $version)"; then
        echo "ok: zedka's package depends on this very build of the module's"
    else
        echo "FAILED: zedka's package depends on another version: $(dpkg-deb -f "$zedka_deb" Depends)"
        fail=1
    fi
    for deb in "$module_deb" "$zedka_deb"; do
        top=$(zcat "$work/root/usr/share/doc/$(dpkg-deb -f "$deb" Package)/changelog.gz" | head -1)
        if [ "$top" = "dunvale ($version) unstable; urgency=medium" ]; then
            echo "ok: $(dpkg-deb -f "$deb" Package)'s changelog opens with its version"
        else
            echo "FAILED: $(dpkg-deb -f "$deb" Package)'s changelog opens with: $top"
            fail=1
        fi
    done
    # One licence everywhere: the copyright file's, on zedka's About page; and the fonts built
    # into zedka have theirs there too.
    copyright=$work/root/usr/share/doc/zedka/copyright
    licence=$(awk '/^Files: \*$/ { on = 1; next } on && /^License:/ { print $2; exit }' "$copyright")
    if [ "$licence" = Apache-2.0 ] && grep -aqF "Licensed under the Apache License, Version 2.0" "$work/root/usr/bin/zedka" &&
        ! grep -aqF "All rights reserved" "$work/root/usr/bin/zedka"; then
        echo "ok: zedka's About page names the copyright file's licence ($licence)"
    else
        echo "FAILED: the copyright file says $licence, zedka's About page otherwise"
        fail=1
    fi
    if grep -qxF "Files: DejaVuSans.ttf DejaVuSans-Bold.ttf" "$copyright" && grep -qx "License: bitstream-vera" "$copyright"; then
        echo "ok: the copyright file has the licence of the fonts built into zedka"
    else
        echo "FAILED: the copyright file lacks the DejaVu fonts' licence"
        fail=1
    fi
    control=$(dpkg-deb --ctrl-tarfile "$module_deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
    expect_control="control md5sums triggers "
    if [ "$control" = "$expect_control" ]; then
        echo "ok: the module's package has its ldconfig trigger and no shlibs or maintainer script"
    else
        echo "FAILED: the module's control files: $control (not $expect_control)"
        fail=1
    fi
    # An administrator's edit of the configuration stays when the packages go in again: dpkg
    # in a root of its own, with an empty database.
    dpkg_root=$work/dpkg-root
    mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates"
    touch "$dpkg_root/var/lib/dpkg/status"
    conf=$dpkg_root/etc/morvane/configuration.ini
    dpkg_in() { dpkg --root="$dpkg_root" --force-depends -i "$module_deb" "$zedka_deb" >"$work/dpkg.log" 2>&1; }
    if dpkg_in && printf '[Product]\nLogMode=extensive\n' >>"$conf" && dpkg_in && grep -qx 'LogMode=extensive' "$conf"; then
        echo "ok: the configuration edit stays when the packages go in again"
    else
        echo "FAILED: the configuration edit did not stay:"
        cat "$work/dpkg.log" "$conf"
        fail=1
    fi
    mkdir -p "$work/upper" "$work/overlay-work" "$work/etc-upper" "$work/etc-work"
    # A Firefox profile (an NSS database) registered by zedka's installer: driven through
    # the developer tree's zedka-shot (the installed zedka's own code; the package has no
    # driver) over the fake module, in a HOME of the test's own.
    ff=$work/home/.config/mozilla/firefox
    mkdir -p "$ff/p.default-esr"
    printf '[Profile0]\nName=default-esr\nIsRelative=1\nPath=p.default-esr\nDefault=1\n\n[Install3B6073811A6ABF12]\nDefault=p.default-esr\nLocked=1\n' >"$ff/profiles.ini"
    certutil -N -d "sql:$ff/p.default-esr" --empty-password
    printf 'QInstallFirefoxDialog: press installButton; pick treeWidget=Firefox\nQInstallFirefoxDialog: press installButton\nQMessageDialog: press okButton\n' |
        HOME=$work/home XDG_CONFIG_HOME='' FAKEP11_SLOTS="0x1:present:Fake Token" ZEDKA_BUILD=$build \
            timeout 100 "$src/scripts/shot.sh" "$work/shot" --lib "$build/testlib/fakep11/libfakep11.so" \
            --act onMenu_Preferences_ConfigureFirefox --script - >"$work/shot.log" 2>&1 ||
        { echo "shot.sh ended with $?"; cat "$work/shot.log"; exit 1; }
    grep -qxF "library=libdunvalep11.so" "$ff/p.default-esr/pkcs11.txt" ||
        { echo "zedka's installer wrote no bare module name:"; cat "$ff/p.default-esr/pkcs11.txt"; exit 1; }
    echo "$version" >"$work/version"
    unshare -m --propagation private "$0" "$src" "$build" inside "$work" || fail=1
    exit "$fail"
fi

work=$4
mount -t overlay overlay -o "lowerdir=$work/root/usr:/usr,upperdir=$work/upper,workdir=$work/overlay-work" /usr
mount -t overlay overlay -o "lowerdir=$work/root/etc:/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
unset LD_LIBRARY_PATH LD_PRELOAD DEBUG_KELMO_DEV
export HOME=$work/home XDG_CONFIG_HOME=''
fail=0
expect() { # expect WHAT OUTPUT PATTERN
    # From a here-string: grep -q ends at the first match, and a writer into a pipe would then
    # fail on the broken pipe (pipefail).
    if grep -qE -- "$3" <<<"$2"; then
        echo "ok: $1"
    else
        echo "FAILED: $1 (no /$3/ in:)"
        printf '%s\n' "$2" | sed 's/^/    /'
        fail=1
    fi
}

out=$(pkcs11-tool --module libdunvalep11.so -L 2>&1 || true)
expect "pkcs11-tool finds the module by its bare name" "$out" "token label +: JC2 Demo Token"

out=$(p11-kit list-modules 2>&1 || true)
expect "p11-kit lists the module" "$out" "^dunvale: .*libdunvalep11.so"
expect "p11-kit lists the token" "$out" "token: JC2 Demo Token"

profile=$HOME/.config/mozilla/firefox/p.default-esr
out=$(modutil -list -dbdir "sql:$profile" 2>&1 || true)
expect "the Firefox profile zedka registered loads the module" "$out" "library name: libdunvalep11.so"
expect "and lists its token" "$out" "token: JC2 Demo Token"
if grep -q "Not loaded" <<<"$out"; then
    echo "FAILED: a module of the profile is not loaded"
    fail=1
fi

# One version: the packages', on zedka --version (without a display) and the manual page.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM zedka --version 2>&1 || true)
package_version=$(cat "$work/version")
if [ "$out" = "zedka $package_version" ]; then
    echo "ok: zedka --version answers without a display with the packages' version ($package_version)"
else
    echo "FAILED: zedka --version says \"$out\", the packages are $package_version"
    fail=1
fi
page=$(zcat /usr/share/man/man1/zedka.1.gz | sed -n 1p)
if grep -qF "\"zedka $package_version\"" <<<"$page"; then
    echo "ok: the manual page names the same version"
else
    echo "FAILED: the manual page's header: $page"
    fail=1
fi

# Starts the installed zedka on a virtual display and waits until a log matching LOG_GLOB names
# the demo token, then ends it. With VAR=VALUE settings it runs as the account ($uid) with those
# alone (env -i keeps PATH and the display). The log's text is in $log, zedka's output in
# $work/zedka-run.out.
run_zedka() { # run_zedka LOG_GLOB [VAR=VALUE...]
    # Another run's virtual display can take the number between xvfb-run's choice and its server's
    # start (the display's files in /tmp are shared): such a start is tried again.
    local attempt
    for attempt in 1 2 3; do
        run_zedka_once "$@"
        grep -qE "could not connect to display|window system could not be opened" "$work/zedka-run.out" || return 0
        echo "(zedka found no display on attempt $attempt: started again)"
    done
}
run_zedka_once() {
    local glob=$1 runner zedka
    shift
    local xvfb=(xvfb-run -n "${ZEDKA_SHOT_DISPLAY:-99}" -a -s "-screen 0 1024x700x24")
    if [ $# = 0 ]; then
        "${xvfb[@]}" /usr/bin/zedka >"$work/zedka-run.out" 2>&1 &
    else
        setpriv --reuid="$uid" --regid="$uid" --clear-groups "${xvfb[@]}" sh -c \
            'exec env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" "$@" /usr/bin/zedka' \
            zedka "$@" >"$work/zedka-run.out" 2>&1 &
    fi
    runner=$!
    log=""
    for _ in $(seq 1 120); do
        # shellcheck disable=SC2086
        log=$(cat $glob 2>/dev/null || true)
        grep -q "Token listed: JC2 Demo Token" <<<"$log" && break
        kill -0 "$runner" 2>/dev/null || break
        sleep 1
    done
    # zedka is xvfb-run's own child: ending xvfb-run alone would leave zedka and its display
    # running, holding the bench for the tests after this one.
    zedka=$(pgrep -P "$runner" -x zedka || true)
    if [ -n "$zedka" ]; then
        kill -TERM "$zedka" 2>/dev/null || true
    else
        kill -TERM "$runner" 2>/dev/null || true
    fi
    wait "$runner" 2>/dev/null || true
}

# zedka logs into the user's Documents folder, naming each token it lists: a home made by
# useradd -m has none, and zedka makes it. The administrator's setting in /etc asks for every
# line (scope lines included).
[ ! -e "$HOME/Documents" ] || { echo "FAILED: the test home has a Documents folder"; exit 1; }
printf '[Product]\nLogMode=extensive\n' >>/etc/morvane/configuration.ini
run_zedka "$HOME/Documents/*.txt"
cp "$work/zedka-run.out" "$work/zedka.out"
expect "the installed zedka lists the token" "$log" "Token listed: JC2 Demo Token"
expect "and traces as /etc/morvane/configuration.ini says" "$log" "TRACE.*Enter "

# Another account, as a service, cron or `env -i` starts it (no HOME and no runtime folder), with
# HOME=/nonexistent or root's folder, and with a home of its own it cannot write (0555): its home comes from the password
# database (this namespace's /etc is a copy); it lists the token wherever the module works,
# logging where it can (the account's Documents, else its state folder, else $TMPDIR), and
# leaves no runtime folder of the toolkit's in /tmp.
uid=64100
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
account=dvnohome$$
account_home=$(mktemp -d /tmp/dunvale-nohome.XXXXXX)
echo "$account:x:$uid:$uid::$account_home:/bin/sh" >>/etc/passwd
echo "$account:x:$uid:" >>/etc/group
chown "$uid:$uid" "$account_home"
for case in no-home nonexistent root-owned-home read-only-home; do
    [ ! -e "/tmp/runtime-$account" ] || { echo "FAILED: /tmp/runtime-$account is there before the run"; exit 1; }
    logs="/tmp/morvane-$uid/*.txt"
    case $case in
    no-home)
        logs="$account_home/Documents/*.txt"
        run_zedka "$logs" PATH=/usr/bin:/bin
        ;;
    nonexistent)
        run_zedka "$logs" HOME=/nonexistent
        ;;
    root-owned-home)
        root_home=$(mktemp -d /tmp/dunvale-roothome.XXXXXX)
        chmod 0755 "$root_home"
        run_zedka "$logs" HOME="$root_home"
        rm -rf "$root_home"
        ;;
    read-only-home)
        rm -rf "$account_home/Documents" "$account_home/.morvane" "$account_home/.local" "$account_home/.cache"
        chmod 0555 "$account_home"
        run_zedka "$logs" HOME="$account_home"
        chmod 0755 "$account_home"
        ;;
    esac
    expect "zedka as an account ($case) lists the token" "$log" "Token listed: JC2 Demo Token"
    [ "$case" != no-home ] || expect "and its log names the account's home" "$log" "HOME = +$account_home"
    if [ -e "/tmp/runtime-$account" ]; then
        echo "FAILED: zedka ($case) left /tmp/runtime-$account"
        fail=1
    else
        echo "ok: and leaves no runtime folder in /tmp"
    fi
    [ "$fail" = 0 ] || { echo "zedka's output:"; cat "$work/zedka-run.out"; }
    rm -rf "/tmp/runtime-$account" "/tmp/morvane-$uid" "/tmp/dunvale-$uid"
done
chmod 0755 "$account_home"
rm -rf "$account_home"

# A day of use in a fresh home, with a runtime folder (a desktop session) and without one (cron,
# ssh): a signature, a PIN change and back, a zedka start. The files left in the home and the
# runtime folder are exactly those docs/user-files.list names for such a day, and the README's
# and the manual page's lists name each of its files.
list=$src/docs/user-files.list
for session in session nosession; do
    (
        fail=0
        day_home=$work/day-$session
        runtime=$work/day-$session-runtime
        mkdir -p "$day_home"
        export HOME=$day_home
        unset DUNVALE_HOME XDG_STATE_HOME XDG_DATA_HOME XDG_CACHE_HOME
        # The module takes its turns in the account's runtime folder (logind's /run/user/UID),
        # whatever XDG_RUNTIME_DIR says: the day's folder stands in for it, or none.
        if [ "$session" = session ]; then
            mkdir -m 0700 "$runtime"
            export XDG_RUNTIME_DIR=$runtime DUNVALE_ACCOUNT_RUNTIME=$runtime
        else
            unset XDG_RUNTIME_DIR
            export DUNVALE_ACCOUNT_RUNTIME=$work/day-$session-no-runtime
        fi
        echo "a day's message" >"$work/day-data"
        p11=(pkcs11-tool --module libdunvalep11.so)
        if { "${p11[@]}" --login --pin 1234 --sign --id 45 -m SHA256-RSA-PKCS -i "$work/day-data" -o "$work/day-sig" &&
            "${p11[@]}" --change-pin --pin 1234 --new-pin 4321 &&
            "${p11[@]}" --change-pin --pin 4321 --new-pin 1234; } >"$work/day.log" 2>&1 && [ -s "$work/day-sig" ]; then
            echo "ok: a day of use ($session): a signature and a PIN change"
        else
            echo "FAILED: a day of use ($session): the signature or the PIN change"
            fail=1
        fi
        run_zedka "$day_home/Documents/*.txt"
        expect "and zedka's start ($session)" "$log" "Token listed: JC2 Demo Token"
        # Files, and folders left empty (with a final /).
        left() { (cd "$2" && find . -mindepth 1 \( -type f -printf "$1 %P\n" \) -o \( -type d -empty -printf "$1 %P/\n" \)); }
        found=$(left home "$day_home"; [ "$session" != session ] || left runtime "$runtime")
        # The list's paths as patterns: DDMMYYYY the day, SERIAL and the like any name.
        patterns() { # patterns WHEN...: the list's entries left on such days, as regular expressions
            grep -v '^#' "$list" | awk -v when=" $* " 'NF >= 3 && index(when, " " $3 " ") { print "^" $1 " " $2 "$" }' |
                sed -E -e 's/\./\\./g' -e 's/DDMMYYYY/[0-9]{8}/g' -e 's/READER/[0-9a-f]+/g' -e 's|[A-Z]{3,}|[^/]+|g'
        }
        named=$(patterns always "$session" some)
        while read -r file; do
            [ -n "$file" ] || continue
            if ! grep -qEf <(printf '%s\n' "$named") <<<"$file"; then
                echo "FAILED: the list names no $file ($session)"
                fail=1
            fi
        done <<<"$found"
        while read -r pattern; do
            if ! grep -qE "$pattern" <<<"$found"; then
                echo "FAILED: nothing left for the list's $pattern ($session)"
                fail=1
            fi
        done < <(patterns always "$session" | grep -v '/\$$')
        [ "$fail" = 1 ] || echo "ok: the files of a day ($session) are the list's:" $found
        [ "$fail" = 0 ] || { printf 'found:\n%s\n' "$found"; cat "$work/day.log" "$work/zedka-run.out"; }
        exit "$fail"
    ) || fail=1
done
readme_files=$(sed -n '/^Settings: edit/,/^## /p' "$src/README.md")
man_files=$(zcat /usr/share/man/man1/zedka.1.gz | sed -n '/^\.SH FILES/,/^\.SH SEE ALSO/p')
while read -r name; do
    for doc in README manual; do
        text=$readme_files
        [ "$doc" = README ] || text=$man_files
        if ! grep -qF -- "$name" <<<"$text"; then
            echo "FAILED: the $doc's list of files does not name $name"
            fail=1
        fi
    done
done < <(grep -v '^#' "$list" | awk 'NF >= 3 { n = split($2, part, "/")
    # The file (its literal part: turn- of turn-READER) and the folder it is in.
    name = part[n]; gsub(/[A-Z][A-Z][A-Z]+/, "", name)
    if (length(name) >= 3 && substr(name, 1, 1) != ".") print name
    if (n > 1 && part[n - 1] !~ /[A-Z][A-Z][A-Z]/) print part[n - 1] "/" }' | sort -u)
[ "$fail" = 1 ] || echo "ok: the README's and the manual page's lists of files name every file of docs/user-files.list"

# The README's lines for another NSS database, as written, in a home that has none.
readme_lines=$(awk '/NSS database \(Chromium/ { on = 1; next } on && /^    / { print substr($0, 5); got = 1; next }
    on && got && /^[^ ]/ { exit }' "$src/README.md")
readme_home=$work/readme-home
mkdir -p "$readme_home"
if out=$(HOME=$readme_home bash -euc "$readme_lines" 2>&1); then
    echo "ok: the README's NSS database lines run in a home without one"
else
    echo "FAILED: the README's NSS database lines:"
    printf '%s\n%s\n' "$readme_lines" "$out" | sed 's/^/    /'
    fail=1
fi
out=$(modutil -list -dbdir "sql:$readme_home/.pki/nssdb" 2>&1 || true)
expect "and the database they made loads the module" "$out" "library name: libdunvalep11.so"
expect "and lists its token" "$out" "token: JC2 Demo Token"
[ "$fail" = 0 ] || { echo "zedka's output:"; cat "$work/zedka.out"; }
exit "$fail"
