#!/usr/bin/env bash
# Relay benchmark: VexaServer (its plain client port, and its TLS client port), HAProxy (TCP
# mode, one thread) and a direct loopback echo, measured side by side in one run on this
# machine. It only measures and reports: it prints
# a markdown table and writes it to bench/results-<date>.md. Every process it starts is
# stopped on exit, and it binds to 127.0.0.1 only.
#
# Usage: bench/run_relay_bench.sh [--quick] [--targets vexa,tls,haproxy,direct]
#                                 [--cases c1,c100,r1000,r9900,idle,bulk] [--rounds N]
#   --quick     short windows (3 s, idle 5 s) to check that everything runs
#   --targets   which columns to measure (default all four; tls: the clients speak TLS to
#               the server's TLS port with a self-signed certificate made for the run)
#   --cases     which rows to measure (default all; the others stay empty)
#   --rounds    how often every case is measured (default 1); the table shows each
#               column's median round, the raw lines all of them
# The columns of a case are measured one right after the other, round by round, so that
# whatever else this machine does at the time weighs on all of them alike.
# Environment: VEXA_BENCH_BUILD (build folder, default build-bench), BENCH_SECONDS (10),
# BENCH_IDLE_SECONDS (20), BENCH_BULK_BYTES (bytes each way in the bulk case, 1073741824),
# VEXA_LOG_COPY (a file that keeps the server's stderr after the run; default: dropped),
# VEXA_BENCH_REPORT (where the table goes; default bench/results-<date>.md).
# The TLS column leaves out the 9900-pair cases: a TLS client takes three of the server's
# descriptors, and 9900 of them with their gateways do not fit under its limit of 20000.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_BUILD:-$top/build-bench}
seconds=${BENCH_SECONDS:-10}
idleSeconds=${BENCH_IDLE_SECONDS:-20}
bulkBytes=${BENCH_BULK_BYTES:-1073741824}
targets="vexa,tls,haproxy,direct"
cases="c1,c100,r1000,r9900,idle,bulk"
rounds=1
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) seconds=3; idleSeconds=5 ;;
        --targets) targets=$2; shift ;;
        --cases) cases=$2; shift ;;
        --rounds) rounds=$2; shift ;;
        -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
        *) echo "unknown argument: $1" >&2; exit 1 ;;
    esac
    shift
done
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ ]]; then
    echo "--rounds must be a positive number: $rounds" >&2
    exit 1
fi
if ! [[ "$bulkBytes" =~ ^[1-9][0-9]*$ ]]; then
    echo "BENCH_BULK_BYTES must be a number of bytes: $bulkBytes" >&2
    exit 1
fi
wants() { [[ ",$targets," == *",$1,"* ]]; }
wantsCase() { [[ ",$cases," == *",$1,"* ]]; }

# ---- processes we start, and their cleanup --------------------------------------------
work=$(mktemp -d /tmp/vexa-bench.XXXXXX)
pids=()
stop_pid() { # pid: TERM, up to 15 s, then KILL; only ever a pid this script started
    local pid=$1 i
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
}
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        stop_pid "$pid"
    done
    pids=()
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started() { pids+=("$1"); }
forget() { # pid: stop it now and drop it from the cleanup list
    local pid=$1 kept=() p
    stop_pid "$pid"
    for p in "${pids[@]}"; do
        [ "$p" != "$pid" ] && kept+=("$p")
    done
    pids=("${kept[@]+"${kept[@]}"}")
}

# ---- packages and build ---------------------------------------------------------------
install_haproxy() { # like scripts/install-deps.sh: only when missing
    dpkg-query -W -f='${Status}' haproxy 2>/dev/null | grep -q "install ok installed" && return 0
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    echo "Installing: haproxy"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        haproxy
}
if wants haproxy; then
    install_haproxy
fi
haproxyBin=$(command -v haproxy || echo /usr/sbin/haproxy)

# -O2 as the shipped build (scripts/run.sh builds RelWithDebInfo); the debug info is left out.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DVEXA_TESTS=OFF -DVEXA_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target vexa_loadgen vexa_echo
vexaNote=""
if { wants vexa || wants tls; } && ! cmake --build "$build" -j"$(nproc)" --target VexaServer; then
    vexaNote="not run: VexaServer did not build"
fi
loadgen=$build/bench/vexa_loadgen
echoBin=$build/bench/vexa_echo
server=$build/server/VexaServer

# ---- helpers ----------------------------------------------------------------------------
usedPorts=" "
free_port() { # a port below the local (ephemeral) range, not listening, not handed out yet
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
    echo "no free port found" >&2
    return 1
}
wait_listening() { # pid port...: true once every port listens, false if the pid ends or 30 s pass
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
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo -1; }

servicePid=0
serviceStartRss=-1
servicePorts=()
start_echo() { # -> echoPid, echoPort
    local out=$work/echo.$RANDOM.out
    "$echoBin" --port 0 --max-seconds 3600 >"$out" 2>>"$work/echo.log" &
    echoPid=$!
    started "$echoPid"
    local i
    for ((i = 0; i < 100; i++)); do
        echoPort=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' "$out")
        [ -n "$echoPort" ] && return 0
        sleep 0.05
    done
    echo "vexa_echo did not start" >&2
    return 1
}
start_vexa() { # -> servicePid, servicePorts (gateway port, client port)
    local home gate client
    home=$(mktemp -d "$work/vexa-home.XXXXXX")
    gate=$(free_port)
    client=$(free_port)
    cp -r "$top/resources/Language" "$home/"
    printf '[main]\nPortIn=%s\nPortOut=%s\nPortThru=0\nListenIP=127.0.0.1\n' "$gate" "$client" \
        >"$home/confign.ini"
    "$server" --headless --home "$home" >/dev/null 2>>"${VEXA_LOG_COPY:-$work/vexa.log}" &
    servicePid=$!
    started "$servicePid"
    servicePorts=("$gate" "$client")
    wait_listening "$servicePid" "$gate" "$client"
}
start_tls() { # -> servicePid, servicePorts (gateway port, TLS client port)
    local home gate client tls
    home=$(mktemp -d "$work/vexa-home.XXXXXX")
    gate=$(free_port)
    client=$(free_port)
    tls=$(free_port)
    cp -r "$top/resources/Language" "$home/"
    # A certificate for this run only; the clients do not check it.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
        -subj /CN=127.0.0.1 -keyout "$home/bench.key" -out "$home/bench.pem" 2>/dev/null ||
        return 1
    printf '[main]\nPortIn=%s\nPortOut=%s\nPortThru=0\nListenIP=127.0.0.1\nTlsPort=%s\n' \
        "$gate" "$client" "$tls" >"$home/confign.ini"
    printf 'TlsCertFile=bench.pem\nTlsKeyFile=bench.key\n' >>"$home/confign.ini"
    "$server" --headless --home "$home" >/dev/null 2>>"${VEXA_LOG_COPY:-$work/vexa.log}" &
    servicePid=$!
    started "$servicePid"
    servicePorts=("$gate" "$tls")
    wait_listening "$servicePid" "$gate" "$client" "$tls"
}
start_haproxy() { # -> servicePid, servicePorts (frontend port); an echo behind it
    start_echo || return 1
    local front cfg
    front=$(free_port)
    cfg=$work/haproxy.$front.cfg
    # 9900 clients plus 9900 backend connections fit under the 20000 descriptor limit.
    cat >"$cfg" <<EOF
global
    nbthread 1
    maxconn 9950
defaults
    mode tcp
    timeout connect 5s
    timeout client 300s
    timeout server 300s
frontend bench_in
    bind 127.0.0.1:$front backlog 4096
    default_backend bench_echo
backend bench_echo
    server echo1 127.0.0.1:$echoPort
EOF
    "$haproxyBin" -db -f "$cfg" >/dev/null 2>>"$work/haproxy.log" &
    servicePid=$!
    started "$servicePid"
    servicePorts=("$front")
    wait_listening "$servicePid" "$front"
}
start_direct() { # -> servicePid = the echo server
    start_echo || return 1
    servicePid=$echoPid
    servicePorts=("$echoPort")
}
stop_service() {
    local p
    for p in "${pids[@]+"${pids[@]}"}"; do
        forget "$p"
    done
}

# One case for one target: fresh service, one load-generator run, the result line kept.
run_case() { # target case loadgen-arguments...
    local target=$1 name=$2 out
    shift 2
    out=$work/$target.$name.result
    : >"$out"
    if ! "start_$target"; then
        echo "$target did not start" >"$work/$target.$name.error"
        stop_service
        return 0
    fi
    serviceStartRss=$(rss_kb "$servicePid")
    local targetArgs=()
    if [ "$target" = vexa ]; then
        targetArgs=(--target relay --gateway-port "${servicePorts[0]}" --client-port
            "${servicePorts[1]}")
    elif [ "$target" = tls ]; then
        targetArgs=(--target relay --gateway-port "${servicePorts[0]}" --client-port
            "${servicePorts[1]}" --client-tls on)
    else
        targetArgs=(--target direct --client-port "${servicePorts[0]}")
    fi
    echo "== $target: $name" >&2
    "$loadgen" "${targetArgs[@]}" --watch-pid "$servicePid" --label "$target.$name" "$@" \
        >"$work/$target.$name.log" 2>&1 || true
    sed -n 's/^  /    /p' "$work/$target.$name.log" >&2
    grep '^result ' "$work/$target.$name.log" | sed "s/\$/ service_start_rss_kb=$serviceStartRss/" \
        >"$out" || true
    stop_service
}

# Can the server relay at all? One pair, a short closed loop.
vexa_relays() { # target (vexa or tls)
    run_case "$1" probe --mode closed --pairs 1 --duration 1 --warmup 0 --connect-timeout 15
    grep -q 'complete=1' "$work/$1.probe.result" && grep -q 'corrupt=0' \
        "$work/$1.probe.result"
}
tlsNote=

loadStart=$(cut -d' ' -f1-3 /proc/loadavg)
if wants vexa && [ -z "$vexaNote" ] && ! vexa_relays vexa; then
    echo "VexaServer did not relay; the end of its log:" >&2
    tail -n 20 "$work/vexa.log" >&2 || true
    vexaNote="not run yet: the server does not relay (one-pair probe: $(
        sed -n 's/.*\(bound=[0-9]* ready=[0-9]*\).*/\1/p' "$work/vexa.probe.result"))"
fi
if wants tls && [ -z "$vexaNote" ] && ! vexa_relays tls; then
    tlsNote="not run: the TLS port does not relay (one-pair probe: $(
        sed -n 's/.*\(bound=[0-9]* ready=[0-9]*\).*/\1/p' "$work/tls.probe.result"))"
fi
measured() { # target [case]: whether its column (in that row) is measured
    wants "$1" || return 1
    case "$1" in
        vexa) [ -z "$vexaNote" ] ;;
        # Three descriptors a TLS client: 9900 of them do not fit under the limit.
        tls) [ -z "$vexaNote" ] && [ -z "$tlsNote" ] && [ "${2:-}" != r9900 ] &&
            [ "${2:-}" != idle ] ;;
    esac
}
case_args() { # case -> the load generator's arguments for it
    case "$1" in
        c1) echo --mode closed --pairs 1 --duration "$seconds" ;;
        c100) echo --mode closed --pairs 100 --duration "$seconds" ;;
        r1000) echo --mode rate --pairs 1000 --duration "$seconds" ;;
        r9900) echo --mode rate --pairs 9900 --duration "$seconds" ;;
        idle) echo --mode idle --pairs 9900 --duration "$idleSeconds" ;;
        bulk) echo --mode bulk --pairs 1 --bytes "$bulkBytes" ;;
    esac
}
# The figure that orders a case's rounds: the round whose figure is the median stands for
# the column in the table.
case_key() {
    case "$1" in
        c1 | r1000 | r9900) echo rtt_p50_us ;;
        c100) echo msg_per_s ;;
        idle) echo server_cpu_pct ;;
        bulk) echo bulk_mb_per_s ;;
    esac
}
for name in c1 c100 r1000 r9900 idle bulk; do
    wantsCase "$name" || continue
    for ((round = 1; round <= rounds; ++round)); do
        for target in vexa tls haproxy direct; do
            measured "$target" "$name" || continue
            # shellcheck disable=SC2046
            run_case "$target" "$name" $(case_args "$name")
            mv "$work/$target.$name.result" "$work/$target.$name.round$round"
        done
    done
    for target in vexa tls haproxy direct; do
        measured "$target" "$name" || continue
        key=$(case_key "$name")
        median=$(for f in "$work/$target.$name".round*; do
            [ -s "$f" ] && echo "$(sed -n "s/.* $key=\([^ ]*\).*/\1/p" "$f") $f"
        done | sort -g | awk '{ line[NR] = $2 } END { if (NR) print line[int((NR + 1) / 2)] }')
        if [ -n "$median" ]; then
            cp "$median" "$work/$target.$name.result"
        else
            : >"$work/$target.$name.result"
        fi
    done
done
loadEnd=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- the table --------------------------------------------------------------------------
kv() { # file key
    [ -s "$1" ] || return 0
    sed -n "s/.* $2=\([^ ]*\).*/\1/p" "$1" | head -n 1
}
status_of() { # target: empty when measured, else the text for its column
    case "$1" in
        vexa) wants vexa || { echo "not measured"; return; }
              [ -n "$vexaNote" ] && echo "$vexaNote" ;;
        tls) wants tls || { echo "not measured"; return; }
             if [ -n "$vexaNote" ]; then echo "$vexaNote"; elif [ -n "$tlsNote" ]; then
                 echo "$tlsNote"; fi ;;
        *) wants "$1" || echo "not measured" ;;
    esac
}
flags() { # result file: notes on an incomplete or faulty run
    local f=$1 note=""
    [ "$(kv "$f" complete)" = 1 ] ||
        note+=" (ready $(kv "$f" ready) of $(kv "$f" pairs))"
    for k in corrupt lost dropped skipped; do
        local v
        v=$(kv "$f" $k)
        [ -n "$v" ] && [ "$v" != 0 ] && note+=" ($k $v)"
    done
    echo "$note"
}
cell() { # target case what
    local target=$1 name=$2 what=$3 f s
    if ! wantsCase "$name" || { [ "$target" = tls ] && [[ "$name" == r9900 || "$name" == idle ]]; }; then
        echo "not measured"
        return
    fi
    s=$(status_of "$target")
    if [ -n "$s" ]; then
        [ "$target" = vexa ] && echo "not run yet" || echo "$s"
        return
    fi
    f=$work/$target.$name.result
    if [ ! -s "$f" ]; then
        echo "failed"
        return
    fi
    case "$what" in
        rtt) printf '%s / %s / %s / %s' "$(kv "$f" rtt_p50_us)" "$(kv "$f" rtt_p90_us)" \
                 "$(kv "$f" rtt_p99_us)" "$(kv "$f" rtt_max_us)" ;;
        rate) printf '%.0f' "$(kv "$f" msg_per_s)" ;;
        cpu) printf '%.1f' "$(kv "$f" server_cpu_pct)" ;;
        connect) printf '%.0f' "$(kv "$f" connect_ms)" ;;
        ready) printf '%.0f' "$(kv "$f" ready_ms)" ;;
        rss) awk -v a="$(kv "$f" service_start_rss_kb)" -v b="$(kv "$f" server_rss_kb)" \
                 'BEGIN { printf "%.1f → %.1f", a / 1024, b / 1024 }' ;;
        mbps) printf '%.1f' "$(kv "$f" bulk_mb_per_s)" ;;
        hwm) awk -v a="$(kv "$f" server_hwm_kb)" 'BEGIN { printf "%.1f", a / 1024 }' ;;
    esac
    [ "$what" = rss ] || flags "$f"
}
row() { # case what label...
    local name=$1 what=$2
    shift 2
    printf '| %s | %s | %s | %s | %s |\n' "$*" "$(cell vexa "$name" "$what")" \
        "$(cell tls "$name" "$what")" "$(cell haproxy "$name" "$what")" \
        "$(cell direct "$name" "$what")"
}

size_text() { # bytes: "1 GB" for 2^30, as the memory rows count MB in 2^20
    local b=$1
    if ((b % 1073741824 == 0)); then
        echo "$((b / 1073741824)) GB"
    elif ((b % 1048576 == 0)); then
        echo "$((b / 1048576)) MB"
    else
        echo "$b bytes"
    fi
}
bulkText=$(size_text "$bulkBytes")

haproxyVersion=$("$haproxyBin" -v 2>/dev/null | head -n 1 | awk '{print $3}' || true)
commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$top" diff --quiet 2>/dev/null || commit+=" with local changes"
cpuModel=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
# A result file of the same day is kept: the notes may point at it.
report=${VEXA_BENCH_REPORT:-}
if [ -z "$report" ]; then
    report=$top/bench/results-$(date +%F).md
    n=2
    while [ -e "$report" ] && [ "$n" -lt 100 ]; do
        report=$top/bench/results-$(date +%F)-$n.md
        n=$((n + 1))
    done
fi
{
    echo "# Relay benchmark, $(date '+%F %H:%M')"
    echo
    echo "Machine: $(nproc) cores ($cpuModel), $(uname -sr); load average (1, 5, 15 min)"
    echo "$loadStart at the start, $loadEnd at the end. Source $commit, Release (-O2) build."
    echo "Messages of 64 bytes; windows of $seconds s after 1 s of warm-up; idle window"
    echo "$idleSeconds s. Round trips in microseconds: p50 / p90 / p99 / max. Bulk: one pair,"
    echo "$bulkBytes bytes each way; MB/s is 10^6 bytes a second each way. The columns of a"
    echo "case ran one after the other, $rounds round(s); each cell is its column's median round."
    [ -n "$vexaNote" ] && echo && echo "VexaServer: $vexaNote."
    echo
    echo "| case | VexaServer | VexaServer, TLS port | HAProxy ${haproxyVersion:-?} (TCP, nbthread 1) | direct loopback echo |"
    echo "|---|---|---|---|---|"
    row c1 rtt "1 pair, closed loop: round trip µs"
    row c1 rate "1 pair, closed loop: round trips/s"
    row c100 rtt "100 pairs, closed loop: round trip µs"
    row c100 rate "100 pairs, closed loop: round trips/s"
    row c100 cpu "100 pairs, closed loop: server CPU %"
    row r1000 rtt "1000 pairs at 1 msg/s: round trip µs"
    row r1000 cpu "1000 pairs at 1 msg/s: server CPU %"
    row r9900 rtt "9900 pairs at 1 msg/s: round trip µs"
    row r9900 rate "9900 pairs at 1 msg/s: round trips/s"
    row r9900 cpu "9900 pairs at 1 msg/s: server CPU %"
    row idle connect "9900 pairs: all connected (relay: and bound), ms"
    row idle ready "9900 pairs: all carried a first message, ms"
    row idle cpu "9900 pairs idle ${idleSeconds} s: server CPU %"
    row idle rss "9900 pairs idle: server RSS MB, empty → loaded"
    row bulk mbps "1 pair, bulk $bulkText each way: MB/s"
    row bulk hwm "1 pair, bulk: server peak RSS MB"
    echo
    echo "Raw result lines:"
    echo
    echo '```'
    for name in c1 c100 r1000 r9900 idle bulk; do
        for target in vexa tls haproxy direct; do
            for f in "$work/$target.$name".round*; do
                if [ -s "$f" ]; then
                    sed "s/^result //; s/\$/ round=${f##*.round}/" "$f"
                fi
            done
        done
    done
    echo '```'
} >"$report"
cat "$report"
echo
echo "Written to $report"
