#!/usr/bin/env bash
# Installs what is needed, builds, starts the stand-in management server with its demo data on a free port,
# points Quorvane at it and starts Quorvane. On a machine without a display everything runs inside a private
# desktop (virtual display with a tray host, session bus, keyring) and a screenshot is saved.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/out/release

if [ -z "${QV_RUN_INNER:-}" ]; then
    bash scripts/install-deps.sh || { echo "run: installing packages failed" >&2; exit 1; }
    cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
    # Only what this script runs: the programs, the helper service, the osascript stand-in and the server.
    ninja -C "$out" quorvane strayhold qvdefaults appquell qv_osascript devserver || exit 1
    if [ -z "${DISPLAY:-}" ]; then
        echo "run: no display here; starting a virtual one (Xvfb with a tray host) with its own session bus and keyring"
        QV_RUN_INNER=headless exec scripts/testenv.sh bash "$0" "$@"
    fi
    QV_RUN_INNER=desktop exec bash "$0" "$@"
fi

pids=()
cleanup() { for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done; }
trap cleanup EXIT

# first_match LOG SED-SCRIPT: prints what the sed script picks out of the log, waiting up to 10 s for it to appear.
first_match() {
    local found=""
    for _ in $(seq 100); do
        found=$(sed -n "$2" "$1")
        [ -n "$found" ] && break
        sleep 0.1
    done
    printf '%s' "$found"
}
trap 'exit 130' INT TERM

log=$(mktemp)
"$out/devserver/devserver" --port 0 >"$log" 2>&1 &
pids+=($!)
url=$(first_match "$log" 's/^Serving \(http[^ ]*\).*/\1/p')
[ -n "$url" ] || { echo "run: the stand-in server did not start:" >&2; cat "$log" >&2; exit 1; }
echo "run: stand-in management server at $url"

"$out/platform/tools/qvdefaults" write com.quorvane.macos.selfservice apiUrl -string "$url"
echo "run: Quorvane's \"apiUrl\" now points at it"
echo "run: sign in at \"Quorvane Demo School\" as student@demo.quorvane.test / student-demo"
echo "     (or teacher@demo.quorvane.test / teacher-demo)"

# Inside the private desktop the helper service that removes applications runs on its private system bus,
# over a demo Applications folder; on a real desktop it is installed as a system service.
if [ "$QV_RUN_INNER" = headless ] && [ -x "$out/appquell/appquell" ]; then
    demo_apps=$(mktemp -d)
    QV_APPLICATIONS_DIR=$demo_apps "$out/appquell/appquell" >>"$log" 2>&1 &
    pids+=($!)
    export QV_APPLICATIONS_DIR=$demo_apps
fi

# The tray icon of a process, as "X Y" of its centre, once the tray has placed it (bounded).
tray_icon_centre() { # tray_icon_centre PID
    local id geometry
    for _ in $(seq 150); do
        for id in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
            geometry=$(xdotool getwindowgeometry --shell "$id" 2>/dev/null) || continue
            eval "$geometry"
            # The icon is the small window at the top of the screen; the button fallback is larger.
            if [ "${WIDTH:-0}" -gt 1 ] && [ "${WIDTH:-0}" -le 64 ] && [ "${Y:-999}" -lt 64 ]; then
                echo "$((X + WIDTH / 2)) $((Y + HEIGHT / 2))"
                return 0
            fi
        done
        sleep 0.1
    done
    return 1
}

if [ -x "$out/quorvane/quorvane" ]; then
    "$out/quorvane/quorvane" &
    app=$!
    pids+=($app)
    if [ "$QV_RUN_INNER" = headless ]; then
        # Click the status item once, as a user would, so that the screenshot shows the login window.
        if centre=$(tray_icon_centre "$app"); then
            xdotool mousemove $centre click 1
            if timeout 20 xdotool search --sync --onlyvisible --pid "$app" --name '^Quorvane$' >/dev/null 2>&1; then
                echo "run: clicked the status item; the login window is open"
            else
                echo "run: clicked the status item, but no login window appeared" >&2
            fi
        else
            echo "run: the status item did not appear in the tray" >&2
        fi
        shot=$top/out/quorvane-screen.png
        /usr/bin/import -display "$DISPLAY" -window root "$shot" 2>/dev/null && echo "run: screenshot of the virtual screen: $shot"
        echo "run: Quorvane is running on the virtual display $DISPLAY; press Ctrl-C to stop"
        # A VNC server on the virtual display, for this machine only: look and use it with a VNC viewer.
        if command -v x11vnc >/dev/null; then
            vnclog=$(mktemp)
            x11vnc -display "$DISPLAY" -localhost -nopw -forever -shared -autoport 5900 >"$vnclog" 2>&1 &
            pids+=($!)
            port=$(first_match "$vnclog" 's/^PORT=\([0-9]*\).*/\1/p')
            if [ -n "$port" ]; then
                echo "run: the virtual display is served over VNC at 127.0.0.1:$port (for example: vncviewer 127.0.0.1::$port,"
                echo "     or through ssh -L $port:127.0.0.1:$port from another machine)"
            else
                echo "run: the VNC server did not start; see $vnclog" >&2
            fi
        fi
        echo "run: to sign in there, type part of the school's name (\"Demo\"), choose \"Quorvane Demo School\","
        echo "     then student@demo.quorvane.test / student-demo and \"Sign in\"; the next click opens the popover"
    fi
    wait "$app"
    exit $?
fi

# The programs are not part of this build yet: show the server answering the demo sign-in instead.
echo "run: Quorvane is not built yet; showing the stand-in server's answers to a demo sign-in"
cache=$out/CMakeCache.txt
user=$(sed -n 's/^QV_API_COMPANY_ID:STRING=//p' "$cache")
key=$(sed -n 's/^QV_API_KEY:STRING=//p' "$cache")
api() { curl -sS -u "$user:$key" -H "X-Server-protocol-version: 3" "$@"; echo; }
reply=$(api -X POST "${url}login?locale=en" --data-urlencode product=selfservice \
    --data-urlencode email=student@demo.quorvane.test --data-urlencode password=student-demo --data-urlencode companyId=1001)
echo "POST login -> $reply"
token=$(printf '%s' "$reply" | sed -n 's/.*"token" *: *"\([^"]*\)".*/\1/p')
echo "GET selfservice/devices -> $(api -H "X-Server-Token: $token" "${url}selfservice/devices?locale=en")"
