#!/usr/bin/env bash
# A screenshot of VexaViewer showing a running server's list: a server with a few hundred
# rows (bench/vexa_demo_rows) and some of them connected as live gateways, the viewer on a
# virtual display (Xvfb), the whole screen saved as PNG.
# Usage: scripts/viewer-screenshot.sh [OUTPUT.png] [ROWS] [LIVE]   (defaults
# build/viewer-screenshot.png, 300, 80). VEXA_BUILD=DIR uses an existing build
# tree instead of build/release. VEXA_OWN_KEY=1 gives the installation a key of its own
# (VexaServer --new-access-key) and runs a copy of the viewer from the installation folder,
# where that key is written for it. Binds 127.0.0.1 only; stops what it starts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
output=$(realpath -m "${1:-build/viewer-screenshot.png}")
rows=${2:-300}
live=${3:-80}

scripts/install-deps.sh
missing=()
for tool in import:imagemagick openbox:openbox; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
fi
build=${VEXA_BUILD:-build/release}
if [ -z "${VEXA_BUILD:-}" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target VexaServer VexaViewer vexa_demo_rows >/dev/null

source scripts/shot-common.sh
gate=$(free_port)
client=$(free_port)
home=$work/home
make_home "$home" "$gate" "$client"
"$build/bench/vexa_demo_rows" "$home" "$rows"
viewer=$build/viewer/window/VexaViewer
if [ -n "${VEXA_OWN_KEY:-}" ]; then
    "$build/server/VexaServer" --home "$home" --new-access-key >/dev/null
    cp "$viewer" "$home/VexaViewer"
    viewer=$home/VexaViewer
fi

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1440x810x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 1
# A window manager, as on a desktop: the window gets its frame and title bar.
DISPLAY=$display openbox >/dev/null 2>&1 &
pids+=($!)
VEXA_SYNC_PERIOD_MS=500 VEXA_DISPLAY_PERIOD_MS=500 "$build/server/VexaServer" --headless \
    --home "$home" 2>"$work/server.log" &
pids+=($!)
for _ in $(seq 100); do
    ss -Htln "sport = :$gate" | grep -q . && break
    sleep 0.1
done

start_live_gateways "$gate" "$live"

DISPLAY=$display "$viewer" "$gate" >/dev/null 2>&1 &
pids+=($!)
sleep 8
DISPLAY=$display import -window root "$output"
echo "screenshot: $output"
