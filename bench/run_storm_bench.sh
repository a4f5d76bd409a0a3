#!/usr/bin/env bash
# Storm benchmark: VexaServer at an open-file limit of its own under a storm of silent
# connections on its gateway port, then one real gateway (bench/vexa_storm). It only
# measures and prints; the server it starts is stopped on exit, and it binds to 127.0.0.1.
#
# Usage: bench/run_storm_bench.sh [LIMIT CONNECTIONS]...   (default: 10000 12000 20000 19900)
# Environment: VEXA_BENCH_BUILD (build folder, default build-bench).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$top/build-bench}
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(10000 12000 20000 19900)

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DVEXA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target VexaServer vexa_storm >/dev/null

work=$(mktemp -d /tmp/vexa-storm-bench.XXXXXX)
# shellcheck source=bench/one_server.sh
source "$top/bench/one_server.sh"

for ((r = 0; r + 1 < ${#runs[@]}; r += 2)); do
    limit=${runs[r]}
    connections=${runs[r + 1]}
    home=$work/home-$r
    mkdir -p "$home"
    cp -r "$top/resources/Language" "$home/"
    gate=$(free_port)
    client=$(free_port)
    printf '[main]\nPortIn=%s\nPortOut=%s\nPortThru=0\nListenIP=127.0.0.1\n' "$gate" "$client" \
        >"$home/confign.ini"
    # The shell sets the limit and becomes the server: $! is the server's pid.
    /bin/sh -c "ulimit -n $limit && exec \"\$0\" --headless --home \"\$1\"" \
        "$build/server/VexaServer" "$home" 2>"$home/stderr.log" &
    serverPid=$!
    for ((i = 0; i < 300; i++)); do
        [ -n "$(ss -Htln "( sport = :$client )" 2>/dev/null)" ] && break
        sleep 0.1
    done
    echo "== server limit $limit, $connections silent connections"
    "$build/bench/vexa_storm" --gateway-port "$gate" --client-port "$client" \
        --connections "$connections" --sources 8 --watch-pid "$serverPid"
    kill -TERM "$serverPid"
    wait "$serverPid" || echo "server exit code $?"
    serverPid=0
done
