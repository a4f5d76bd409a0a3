#!/usr/bin/env bash
# Page-hold benchmark: VexaServer with a list of 40000 rows, requesters on its gateway port
# that ask for pages of the whole list and read nothing, and gateways that identify before
# and meanwhile (bench/vexa_page_hold). It only measures and prints; the server it starts is
# stopped on exit, and everything binds to 127.0.0.1.
#
# Usage: bench/run_page_hold_bench.sh [REQUESTERS [PAGE_ROWS [GATEWAYS]]]   (default: 20 40000 10)
# Environment: VEXA_BENCH_BUILD (build folder, default build-bench; an existing build of any
# type is used as it is when it holds the three programs).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$top/build-bench}
requesters=${1:-20}
pageRows=${2:-40000}
gateways=${3:-10}

if [ ! -x "$build/server/VexaServer" ] || [ ! -x "$build/bench/vexa_page_hold" ] ||
    [ ! -x "$build/bench/vexa_demo_rows" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DVEXA_TESTS=OFF >/dev/null
    cmake --build "$build" -j"$(nproc)" --target VexaServer vexa_page_hold vexa_demo_rows >/dev/null
fi

work=$(mktemp -d /tmp/vexa-page-hold-bench.XXXXXX)
# shellcheck source=bench/one_server.sh
source "$top/bench/one_server.sh"

home=$work/home
mkdir -p "$home"
cp -r "$top/resources/Language" "$home/"
"$build/bench/vexa_demo_rows" "$home" 40000 >/dev/null
gate=$(free_port)
client=$(free_port)
printf '[main]\nPortIn=%s\nPortOut=%s\nPortThru=0\nListenIP=127.0.0.1\n' "$gate" "$client" \
    >"$home/confign.ini"
"$build/server/VexaServer" --headless --home "$home" 2>"$home/stderr.log" &
serverPid=$!
for ((i = 0; i < 600; i++)); do
    [ -n "$(ss -Htln "( sport = :$client )" 2>/dev/null)" ] && break
    sleep 0.1
done
echo "== 40000 rows, $requesters requesters of $pageRows-row pages, $gateways gateways each side"
"$build/bench/vexa_page_hold" --gateway-port "$gate" --client-port "$client" \
    --requesters "$requesters" --page-rows "$pageRows" --gateways "$gateways"
kill -TERM "$serverPid"
wait "$serverPid" || echo "server exit code $?"
serverPid=0
