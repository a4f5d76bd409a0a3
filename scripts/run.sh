#!/usr/bin/env bash
# Fresh machine to running server: packages, build, installation folder, start.
# Usage: scripts/run.sh [extra VexaServer arguments]. The installation folder is ./install.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_TESTS=OFF
cmake --build build/release -j"$(nproc)"
cmake --install build/release --prefix "$top/install"
echo "Installation folder: $top/install"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || [ ! -x "$top/install/VexaViewer" ]; then
    exec "$top/install/VexaServer" --headless "$@"
fi
# With a display the viewer shows the server's list beside it; it ends with the server.
"$top/install/VexaServer" --headless "$@" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
port=$(sed -n 's/^PortIn=\([0-9]*\).*/\1/p' "$top/install/confign.ini" | head -n 1)
"$top/install/VexaViewer" "${port:-10000}" &
viewer=$!
wait "$server" || status=$?
wait "$server" 2>/dev/null || true # a signal ends the first wait before the server ends
kill -TERM "$viewer" 2>/dev/null || true
wait "$viewer" 2>/dev/null || true
exit "${status:-0}"
