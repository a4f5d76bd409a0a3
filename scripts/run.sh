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
exec "$top/install/VexaServer" --headless "$@"
