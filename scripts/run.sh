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
    ninja -C "$out" || exit 1
    if [ -z "${DISPLAY:-}" ]; then
        echo "run: no display here; starting a virtual one (Xvfb with a tray host) with its own session bus and keyring"
        QV_RUN_INNER=headless exec scripts/testenv.sh bash "$0" "$@"
    fi
    QV_RUN_INNER=desktop exec bash "$0" "$@"
fi

pids=()
cleanup() { for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done; }
trap cleanup EXIT
trap 'exit 130' INT TERM

log=$(mktemp)
"$out/devserver/devserver" --port 0 >"$log" 2>&1 &
pids+=($!)
url=""
for _ in $(seq 100); do
    url=$(sed -n 's/^Serving \(http[^ ]*\).*/\1/p' "$log")
    [ -n "$url" ] && break
    sleep 0.1
done
[ -n "$url" ] || { echo "run: the stand-in server did not start:" >&2; cat "$log" >&2; exit 1; }
echo "run: stand-in management server at $url"

"$out/platform/tools/qvdefaults" write com.quorvane.macos.selfservice apiUrl -string "$url"
echo "run: Quorvane's \"apiUrl\" now points at it"
echo "run: sign in at \"Quorvane Demo School\" as student@demo.quorvane.test / student-demo"
echo "     (or teacher@demo.quorvane.test / teacher-demo)"

if [ -x "$out/quorvane/quorvane" ]; then
    "$out/quorvane/quorvane" &
    app=$!
    pids+=($app)
    if [ "$QV_RUN_INNER" = headless ]; then
        sleep 4
        shot=$top/out/quorvane-screen.png
        /usr/bin/import -display "$DISPLAY" -window root "$shot" 2>/dev/null && echo "run: screenshot of the virtual screen: $shot"
        echo "run: Quorvane is running on the virtual display $DISPLAY; press Ctrl-C to stop"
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
