#!/usr/bin/env bash
# The relay's round trip with the MQTT publisher: MQTT off, on with a broker that takes
# everything, and on with the broker away (the publisher retrying, its queue filling and
# then dropping). It only measures and reports: a markdown table on stdout. Every process it
# starts is stopped on exit, and everything binds to 127.0.0.1 only.
#
# Usage: bench/run_mqtt_bench.sh [--quick]
# Environment: VEXA_BENCH_BUILD (build folder, default build-bench), BENCH_SECONDS (10).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$top/build-bench}
seconds=${BENCH_SECONDS:-10}
[ "${1:-}" = "--quick" ] && seconds=3
broker=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$broker" ] || { echo "mosquitto is not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d /tmp/vexa-mqtt-bench.XXXXXX)
pids=()
stop_pid() { # only ever a pid this script started: TERM, up to 15 s, then KILL
    local pid=$1 i
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
stop_all() {
    local pid
    for pid in "${pids[@]+"${pids[@]}"}"; do
        stop_pid "$pid"
    done
    pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DVEXA_TESTS=OFF -DVEXA_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target vexa_loadgen VexaServer Pubrelay >/dev/null
loadgen=$build/bench/vexa_loadgen
server=$build/server/VexaServer
plugin=$build/plugins/pubrelay/Pubrelay.so

usedPorts=" "
free_port() {
    local p i
    for ((i = 0; i < 1000; i++)); do
        p=$((20000 + RANDOM % 12000))
        [[ "$usedPorts" == *" $p "* ]] && continue
        if [ -z "$(ss -Htan "( sport = :$p )" 2>/dev/null)" ]; then
            usedPorts+="$p "
            echo "$p"
            return 0
        fi
    done
    return 1
}
wait_listening() { # pid port...
    local pid=$1 i p all
    shift
    for ((i = 0; i < 300; i++)); do
        kill -0 "$pid" 2>/dev/null || return 1
        all=1
        for p in "$@"; do
            [ -n "$(ss -Htln "( sport = :$p )" 2>/dev/null)" ] || all=0
        done
        [ $all = 1 ] && return 0
        sleep 0.1
    done
    return 1
}

# case mqtt(off|up|down) pairs -> one result line
run_case() {
    local mqtt=$1 pairs=$2 home gate client mqttPort log
    home=$(mktemp -d "$work/home.XXXXXX")
    gate=$(free_port)
    client=$(free_port)
    mqttPort=$(free_port)
    log=$work/$mqtt.$pairs.server.log
    cp -r "$top/resources/Language" "$home/"
    printf '[main]\nPortIn=%s\nPortOut=%s\nPortThru=0\nListenIP=127.0.0.1\n' "$gate" "$client" \
        >"$home/confign.ini"
    if [ "$mqtt" != off ]; then
        mkdir -p "$home/Plugins/Pubrelay"
        cp "$plugin" "$home/Plugins/Pubrelay/"
        printf 'MQTT_Enabled=1\nMQTT_IP=127.0.0.1\nMQTT_Port=%s\nMQTT_ClientID=bench\n' \
            "$mqttPort" >>"$home/confign.ini"
    fi
    local brokerPid=0
    if [ "$mqtt" = up ]; then
        printf 'listener %s 127.0.0.1\nallow_anonymous true\n%s' "$mqttPort" \
            "$([ "$(id -u)" = 0 ] && echo 'user root')" >"$work/broker.conf"
        "$broker" -c "$work/broker.conf" >/dev/null 2>>"$work/broker.log" &
        brokerPid=$!
        pids+=("$brokerPid")
        wait_listening "$brokerPid" "$mqttPort"
    fi
    "$server" --headless --home "$home" >/dev/null 2>"$log" &
    local serverPid=$!
    pids+=("$serverPid")
    wait_listening "$serverPid" "$gate" "$client"
    if [ "$mqtt" = up ]; then
        for ((i = 0; i < 100; i++)); do
            grep -q "Pubrelay: connected" "$log" && break
            sleep 0.1
        done
    fi
    "$loadgen" --target relay --gateway-port "$gate" --client-port "$client" --mode closed \
        --pairs "$pairs" --duration "$seconds" --warmup 1 --watch-pid "$serverPid" \
        --label "mqtt-$mqtt" 2>/dev/null | grep '^result ' | sed "s/\$/ mqtt=$mqtt/" || true
    local dropped
    dropped=$(sed -n 's/.*Pubrelay: \([0-9]*\) messages dropped so far.*/\1/p' "$log" | tail -1)
    echo "dropped_reported=${dropped:-0}"
    # The broker's CPU time over its whole life (start-up is negligible beside the window).
    if [ "$brokerPid" != 0 ]; then
        awk -v tck="$(getconf CLK_TCK)" '{printf "broker_cpu_s=%.1f\n", ($14 + $15) / tck}' \
            "/proc/$brokerPid/stat"
    fi
    stop_all
}

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
echo "| case | round trip p50 / p90 / p99 µs | round trips/s | server CPU % | broker CPU s | drops reported |"
echo "|---|---|---|---|---|---|"
for pairs in 1 100; do
    for mqtt in off up down; do
        out=$(run_case "$mqtt" "$pairs")
        line=$(grep '^result ' <<<"$out" || true)
        dropped=$(sed -n 's/^dropped_reported=//p' <<<"$out")
        brokerCpu=$(sed -n 's/^broker_cpu_s=//p' <<<"$out")
        if [ -z "$line" ]; then
            echo "| $pairs pair(s), MQTT $mqtt | not run | | | | |"
            continue
        fi
        printf '| %s pair(s), MQTT %s | %s / %s / %s | %s | %s | %s | %s |\n' "$pairs" "$mqtt" \
            "$(field rtt_p50_us "$line")" "$(field rtt_p90_us "$line")" \
            "$(field rtt_p99_us "$line")" "$(field msg_per_s "$line")" \
            "$(field server_cpu_pct "$line")" "${brokerCpu:--}" "$dropped"
    done
done
echo
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
