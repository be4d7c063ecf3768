#!/usr/bin/env bash
# Runs a command inside a private desktop-like environment and tears it down afterwards:
# a D-Bus session bus (dbus-run-session), a private HOME and XDG_RUNTIME_DIR, an unlocked GNOME Keyring,
# a private system-like bus (DBUS_SYSTEM_BUS_ADDRESS), PulseAudio with a null sink "ci_sink",
# Xvfb with a tray host (trayer), and the accessibility bus (AT-SPI) with its registry, which Qt programs
# join (QT_LINUX_ACCESSIBILITY_ALWAYS_ON). Every service is stopped by its pid, also when the command fails.
# Usage: scripts/testenv.sh COMMAND [ARGS...]   (exit status: the command's)
set -uo pipefail

if [ -z "${QV_TESTENV_INNER:-}" ]; then
    root=$(mktemp -d /tmp/qv-testenv.XXXXXX)
    mkdir -p "$root/home" "$root/run"
    chmod 0700 "$root/run"
    export QV_TESTENV_INNER=1 QV_TESTENV_ROOT="$root"
    export HOME="$root/home" XDG_RUNTIME_DIR="$root/run"
    export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
    unset DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY PULSE_SERVER
    dbus-run-session -- bash "$0" "$@"
    status=$?
    rm -rf "$root"
    exit $status
fi

root=$QV_TESTENV_ROOT
pids=()
say() { echo "testenv: $*" >&2; }

cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    sleep 0.2
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() { # wait_for SECONDS COMMAND...: polls until the command succeeds
    local limit=$(( $1 * 10 )) i=0
    shift
    until "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        [ $i -ge $limit ] && return 1
        sleep 0.1
    done
}

bus_has() { # bus_has --session|--system NAME
    dbus-send "$1" --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "string:$2" \
        | grep -q 'boolean true'
}

# Keyring: the login keyring is created with this password and unlocked; it never prompts.
printf 'testenv' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$root/keyring.log" 2>&1 &
pids+=($!)
wait_for 10 bus_has --session org.freedesktop.secrets || say "the keyring did not appear on the session bus"

# A private bus of the system kind.
# The configuration is the one tests use for a bus of their own (tests/support).
sed "s|@SOCKET@|$root/run/system_bus_socket|" "$(dirname "$(readlink -f "$0")")/../tests/support/system-bus.conf.in" \
    >"$root/system-bus.conf"
if out=$(dbus-daemon --config-file="$root/system-bus.conf" --fork --print-address=1 --print-pid=1 2>"$root/system-bus.log"); then
    export DBUS_SYSTEM_BUS_ADDRESS=$(printf '%s\n' "$out" | sed -n 1p)
    pids+=("$(printf '%s\n' "$out" | sed -n 2p)")
else
    say "the private system bus did not start"
fi

# Sound: a null sink that tests can watch.
if command -v pulseaudio >/dev/null; then
    pulseaudio -D -n --exit-idle-time=-1 --log-target=file:"$root/pulse.log" \
        --load=module-native-protocol-unix \
        --load="module-null-sink sink_name=ci_sink" \
        --load=module-always-sink 2>>"$root/pulse.log"
    if wait_for 10 test -s "$XDG_RUNTIME_DIR/pulse/pid"; then
        pids+=("$(cat "$XDG_RUNTIME_DIR/pulse/pid")")
        pactl set-default-sink ci_sink >/dev/null 2>&1 || true
    else
        say "PulseAudio did not start"
    fi
fi

# A virtual display with a tray host.
if command -v Xvfb >/dev/null; then
    exec 3>"$root/display"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$root/xvfb.log" 2>&1 &
    pids+=($!)
    exec 3>&-
    if wait_for 10 test -s "$root/display"; then
        export DISPLAY=":$(head -n1 "$root/display")"
        if command -v trayer >/dev/null; then
            trayer --edge top --align right --widthtype request --height 24 --SetDockType true >"$root/trayer.log" 2>&1 &
            pids+=($!)
        fi
    else
        say "Xvfb did not start"
    fi
fi

# The accessibility bus: the launcher owns org.a11y.Bus on the session bus and starts the bus and the
# registry, which Qt programs register with at start-up.
launcher=/usr/libexec/at-spi-bus-launcher
if [ -x "$launcher" ] && [ -n "${DISPLAY:-}" ]; then
    "$launcher" --launch-immediately >"$root/at-spi.log" 2>&1 &
    pids+=($!)
    if wait_for 10 bus_has --session org.a11y.Bus; then
        export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
        # The registry, by activation on the accessibility bus; asked once so that it runs before any test.
        a11y=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null | tr -d ' ')
        if [ -n "$a11y" ]; then
            dbus-send --bus="$a11y" --print-reply --dest=org.a11y.atspi.Registry /org/a11y/atspi/accessible/root \
                org.freedesktop.DBus.Properties.Get string:org.a11y.atspi.Accessible string:Name >/dev/null 2>&1 ||
                say "the accessibility registry did not answer"
        fi
    else
        say "the accessibility bus did not start"
    fi
fi

"$@"
