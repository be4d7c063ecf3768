#!/usr/bin/env bash
# Installs a build into a staging folder and checks the result, then builds the Debian package from it and
# lists it. Run inside scripts/testenv.sh (Quorvane is started on its display).
# Usage: scripts/check-install.sh [BUILD-DIR]   (default out/release; output in BUILD-DIR/../install-check)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-out/release}
work=$(cd "$build/.." && pwd)/install-check
stage=$work/stage
problems=0
say() { echo "install: $*"; }
bad() { echo "install: FAILED: $*" >&2; problems=$((problems + 1)); }

# The package is made for /usr; an older build folder may still name another prefix.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ "$prefix" != /usr ]; then
    say "configuring $build for the prefix /usr (was $prefix)"
    cmake -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null || { bad "configure"; exit 1; }
fi
cmake --build "$build" >/dev/null || { bad "build"; exit 1; }

rm -rf "$work"
mkdir -p "$work/tmp"
DESTDIR=$stage cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; bad "cmake --install"; exit 1; }
say "staged in $stage:"
(cd "$stage" && find . ! -type d | sort | sed 's/^\./    /')

for f in usr/bin/quorvane usr/bin/strayhold usr/bin/qvdefaults usr/share/applications/quorvane.desktop \
    etc/xdg/autostart/quorvane.desktop usr/lib/systemd/user/strayhold.service \
    usr/share/icons/hicolor/scalable/apps/quorvane.svg; do
    [ -e "$stage/$f" ] || bad "/$f is not installed"
done
[ -e "$stage/usr/bin/devserver" ] && bad "the stand-in server is installed"

# Desktop entries: valid, starting an installed program, with an installed icon.
for entry in "$stage"/usr/share/applications/*.desktop "$stage"/etc/xdg/autostart/*.desktop; do
    [ -e "$entry" ] || continue
    out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ] || bad "desktop-file-validate ${entry#"$stage"}: $out"
    exec_line=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [ -x "$stage/usr/bin/$exec_line" ] || bad "${entry#"$stage"} starts $exec_line, which is not installed"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    ls "$stage"/usr/share/icons/hicolor/*/apps/"$icon".* >/dev/null 2>&1 || bad "${entry#"$stage"}: no icon $icon"
done
say "desktop entries checked"

# systemd units, with their programs taken from the staging folder.
verify_units() { # verify_units --user|--system DIR
    local mode=$1 dir=$2 unit copy out
    for unit in "$dir"/*.service; do
        [ -e "$unit" ] || continue
        copy=$work/tmp/units$mode
        mkdir -p "$copy"
        sed "s|^\(Exec[A-Za-z]*=[-@:+!]*\)/|\1$stage/|" "$unit" >"$copy/${unit##*/}"
        out=$(systemd-analyze verify "$mode" "$copy/${unit##*/}" 2>&1)
        status=$?
        if printf '%s' "$out" | grep -q 'Failed to initialize manager\|Failed to lookup RuntimeDirectory'; then
            say "systemd-analyze verify $mode cannot run here ($out); ${unit##*/} not verified"
        elif [ $status -ne 0 ] || [ -n "$out" ]; then
            bad "systemd-analyze verify $mode ${unit#"$stage"}: $out"
        else
            say "systemd-analyze verify $mode ${unit#"$stage"}: ok"
        fi
    done
}
if command -v systemd-analyze >/dev/null; then
    verify_units --user "$stage/usr/lib/systemd/user"
    verify_units --system "$stage/usr/lib/systemd/system"
else
    say "no systemd-analyze here; units not verified"
fi

# D-Bus system policies: a bus of the system kind must start with them.
policies=("$stage"/usr/share/dbus-1/system.d/*.conf)
if [ -e "${policies[0]}" ]; then
    {
        echo '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
        echo ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
        echo "<busconfig><type>system</type><listen>unix:path=$work/tmp/bus</listen><auth>EXTERNAL</auth>"
        for p in "${policies[@]}"; do echo "<include>$p</include>"; done
        echo '</busconfig>'
    } >"$work/tmp/bus.conf"
    if pid=$(dbus-daemon --config-file="$work/tmp/bus.conf" --fork --print-pid=1 2>"$work/tmp/bus.log"); then
        kill -TERM "$pid"
        say "D-Bus policies accepted: ${policies[*]#"$stage"}"
    else
        bad "dbus-daemon refuses the policies: $(cat "$work/tmp/bus.log")"
    fi
else
    say "no D-Bus system policy installed (yet)"
fi
for service in "$stage"/usr/share/dbus-1/system-services/*.service; do
    [ -e "$service" ] || continue
    exec_path=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$service")
    grep -q '^\[D-BUS Service\]' "$service" && grep -q '^Name=' "$service" && grep -q '^User=' "$service" &&
        [ -x "$stage$exec_path" ] || bad "D-Bus activation file ${service#"$stage"} is incomplete or starts a missing program"
done

# The programs' private folder: every helper in it can be run.
private="$stage/usr/libexec/quorvane"
if [ -d "$private" ]; then
    for helper in "$private"/*; do
        [ -x "$helper" ] || bad "${helper#"$stage"} is not executable"
    done
    say "private folder /usr/libexec/quorvane: $(ls "$private" | tr '\n' ' ')"
else
    say "no private helpers installed (yet)"
fi

# The installed programs start from the staging folder, with their resources compiled in.
export QV_DEFAULTS_DIR=$work/tmp/defaults QT_FORCE_STDERR_LOGGING=1
out=$("$stage/usr/bin/qvdefaults" write com.quorvane.install.check value -string staged &&
    "$stage/usr/bin/qvdefaults" read com.quorvane.install.check value)
[ "$out" = staged ] && say "qvdefaults runs: write and read back" || bad "qvdefaults: $out"

# Strayhold without "enabled" ends at once with status 0.
QT_QPA_PLATFORM=offscreen timeout 60 "$stage/usr/bin/strayhold" >"$work/tmp/strayhold.log" 2>&1
status=$?
[ $status -eq 0 ] && say "strayhold runs: without \"enabled\" it ends with 0" ||
    bad "strayhold ended with $status: $(cat "$work/tmp/strayhold.log")"

# Quorvane on the display: its first start writes its settings; SIGTERM ends it cleanly.
platform=offscreen
[ -n "${DISPLAY:-}" ] && platform=xcb
QT_QPA_PLATFORM=$platform "$stage/usr/bin/quorvane" >"$work/tmp/quorvane.log" 2>&1 &
qpid=$!
started=""
for _ in $(seq 600); do
    [ -s "$QV_DEFAULTS_DIR/com.quorvane.macos.selfservice.json" ] && { started=1; break; }
    kill -0 "$qpid" 2>/dev/null || break
    sleep 0.1
done
if [ -n "$started" ] && kill -0 "$qpid" 2>/dev/null; then
    kill -TERM "$qpid"
    wait "$qpid"
    status=$?
    if [ $status -eq 0 ] && grep -q 'App will terminate.' "$work/tmp/quorvane.log"; then
        say "quorvane runs ($platform): started, wrote its settings, ended on SIGTERM"
    else
        bad "quorvane ended with $status: $(cat "$work/tmp/quorvane.log")"
    fi
else
    kill -KILL "$qpid" 2>/dev/null
    bad "quorvane did not start: $(cat "$work/tmp/quorvane.log")"
fi

# The package: exactly what was staged, with the runtime packages of what the programs link.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; bad "cpack -G DEB"; exit 1; }
deb=$(ls "$work"/package/quorvane_*.deb)
say "package ${deb#"$PWD/"}:"
dpkg-deb --info "$deb" | sed 's/^/    /'
dpkg-deb --contents "$deb" | sed 's/^/    /'
diff <(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./|/|' | sort) \
    <(cd "$stage" && find . ! -type d | sed 's|^\./|/|' | sort) >"$work/tmp/contents.diff" ||
    bad "the package holds other files than the staging folder: $(cat "$work/tmp/contents.diff")"
depends=$(dpkg-deb --field "$deb" Depends)
for needed in libc6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6multimedia6 libplist3 \
    libsecret-1-0 libpulse0 gstreamer1.0-plugins-good; do
    printf '%s\n' "$depends" | grep -q "\b$needed\b" || bad "Depends does not name $needed"
done
if command -v apt-get >/dev/null && out=$(apt-get install --simulate "$deb" 2>&1); then
    say "apt-get install --simulate: $(printf '%s\n' "$out" | grep -E '^[0-9]+ upgraded' | head -1)"
else
    bad "apt-get cannot install the package: $out"
fi

if [ $problems -ne 0 ]; then
    say "$problems problem(s)"
    exit 1
fi
say "staging install and package checked"
