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
#   - the installed zedka starts on a virtual display in a home without a Documents folder,
#     makes it, logs there as /etc/morvane/configuration.ini says, and lists the token;
#   - a Firefox profile registered by zedka's installer loads the module (modutil).
# Usage: installed_package_check.sh SOURCE_DIR BUILD_DIR [configure options]
# The package is built in SOURCE_DIR/build-package-test, as deep below the sources as the
# developer tree, with its warning options: ccache serves most objects from that tree's
# compile. DUNVALE_PACKAGE_DEB names the packages already built (separated by spaces), to try
# them instead.
set -euo pipefail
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
    if printf '%s\n' "$2" | grep -qE -- "$3"; then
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
if printf '%s\n' "$out" | grep -q "Not loaded"; then
    echo "FAILED: a module of the profile is not loaded"
    fail=1
fi

out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM zedka --version 2>&1 || true)
expect "zedka --version answers without a display" "$out" "^zedka [0-9]+\.[0-9]+$"
version=${out#zedka }
page=$(zcat /usr/share/man/man1/zedka.1.gz | sed -n 1p)
expect "the manual page names the same version" "$page" "\"zedka ${version//./\\.}\""

# zedka logs into the user's Documents folder, naming each token it lists: a home made by
# useradd -m has none, and zedka makes it. The administrator's setting in /etc asks for every
# line (scope lines included).
[ ! -e "$HOME/Documents" ] || { echo "FAILED: the test home has a Documents folder"; exit 1; }
printf '[Product]\nLogMode=extensive\n' >>/etc/morvane/configuration.ini
xvfb-run -n "${ZEDKA_SHOT_DISPLAY:-99}" -a -s "-screen 0 1024x700x24" /usr/bin/zedka >"$work/zedka.out" 2>&1 &
runner=$!
log=""
for _ in $(seq 1 120); do
    log=$(cat "$HOME"/Documents/*.txt 2>/dev/null || true)
    printf '%s\n' "$log" | grep -q "Token listed: JC2 Demo Token" && break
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
expect "the installed zedka lists the token" "$log" "Token listed: JC2 Demo Token"
expect "and traces as /etc/morvane/configuration.ini says" "$log" "TRACE.*Enter "
[ "$fail" = 0 ] || { echo "zedka's output:"; cat "$work/zedka.out"; }
exit "$fail"
