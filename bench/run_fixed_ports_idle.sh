#!/usr/bin/env bash
# Idle cost of many fixed-port connections: VexaServer with N type-91 rows (each a listener
# on its own server port, all waiting in one loop) and with none, side by side in one run.
# Prints CPU (% of one core) and resident memory over the idle window; asserts nothing.
#
# Usage: bench/run_fixed_ports_idle.sh [ROWS] [SECONDS]   (defaults 2000 and 20)
# Environment: VEXA_BENCH_BUILD (build folder, default build-bench). Binds 127.0.0.1 only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$top/build-bench}
rows=${1:-2000}
seconds=${2:-20}
firstPort=61000

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DVEXA_TESTS=OFF -DVEXA_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target VexaServer vexa_demo_rows >/dev/null
server=$build/server/VexaServer

work=$(mktemp -d /tmp/vexa-fixed-idle.XXXXXX)
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening_from() { # count of listeners on ports firstPort.. of this host
    ss -Htln "sport >= :$firstPort and sport < :$((firstPort + rows))" | wc -l
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

measure() { # rowCount -> prints one table line
    local count=$1 home gate client before after ticks rss waited=0
    home=$(mktemp -d "$work/home.XXXXXX")
    gate=$(free_port)
    client=$(free_port)
    cp -r "$top/resources/Language" "$home/"
    printf '[main]\nPortIn=%s\nPortOut=%s\nPortThru=0\nListenIP=127.0.0.1\nMultiPorts=1\n' \
        "$gate" "$client" >"$home/confign.ini"
    "$build/bench/vexa_demo_rows" "$home" "$count" "$firstPort"
    "$server" --headless --home "$home" >/dev/null 2>"$home/stderr.log" &
    pid=$!
    while [ "$(listening_from)" -lt "$count" ] && [ $waited -lt 600 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    sleep 3 # start-up work done
    before=$(cpu_ticks "$pid")
    sleep "$seconds"
    after=$(cpu_ticks "$pid")
    ticks=$((after - before))
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
    local hz
    hz=$(getconf CLK_TCK)
    printf '| %s | %s | %s | %s%% | %s MB |\n' "$count" "$(listening_from)" "$seconds" \
        "$(awk -v t="$ticks" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", t * 100 / (hz * s) }')" \
        "$((rss / 1024))"
    kill -TERM "$pid"
    wait "$pid" 2>/dev/null || true
    pid=""
}

echo "| fixed-port rows | listening | idle window (s) | CPU (one core) | RSS |"
echo "|---|---|---|---|---|"
measure 0
measure "$rows"
