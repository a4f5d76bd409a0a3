# Sourced by the screenshot scripts: a working folder removed at the end, the processes they
# start (ended with SIGTERM at the end, in the order started), the tools, the build and the
# virtual display they need, free loopback ports, and an installation folder with the
# language files and a settings file bound to 127.0.0.1.
work=$(mktemp -d /tmp/vexa-shot.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# shot_tools TOOL:PACKAGE...: the project's packages, then the screenshot tools that are
# missing (import:imagemagick openbox:openbox xdotool:xdotool ...).
shot_tools() {
    scripts/install-deps.sh
    local missing=() tool sudo=()
    for tool in "$@"; do
        command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

# shot_build TARGET...: sets build to VEXA_BUILD (an existing tree) or build/release
# (configured here), and builds the targets in it.
shot_build() {
    build=$(realpath -m "${VEXA_BUILD:-build/release}")
    if [ -z "${VEXA_BUILD:-}" ]; then
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_TESTS=OFF >/dev/null
    fi
    cmake --build "$build" -j2 --target "$@" >/dev/null
}

# shot_display WIDTHxHEIGHT: a virtual display of that size (VEXA_SHOT_SIZE=WIDTHxHEIGHT
# overrides it) on a free-looking number with openbox on it; DISPLAY is set for what follows.
shot_display() {
    display=:$((60 + RANDOM % 30))
    Xvfb "$display" -screen 0 "${VEXA_SHOT_SIZE:-$1}x24" -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    export DISPLAY=$display
    for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
    openbox >/dev/null 2>&1 &
    pids+=($!)
}

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# make_home DIR GATEWAY_PORT CLIENT_PORT [EXTRA_LINES]; VEXA_SHOT_LNG=NAME (a language's
# own name, "English") shoots the windows in that language.
make_home() {
    mkdir -p "$1"
    cp -r resources/Language "$1/"
    printf '[main]\nPortIn=%s\nPortOut=%s\nPortThru=0\nListenIP=127.0.0.1\n%b' "$2" "$3" "${4:-}" \
        >"$1/confign.ini"
    if [ -n "${VEXA_SHOT_LNG:-}" ]; then
        printf 'Lng=%s\n' "$VEXA_SHOT_LNG" >>"$1/confign.ini"
    fi
}

# start_live_gateways GATEWAY_PORT COUNT: live gateways that stay connected, plain 55-byte
# identifications (number little-endian, phone, address, IMEI, IMSI, signal digits) for the
# rows 0x10000001, 0x10000004, ... of the list; returns once all have identified.
start_live_gateways() {
    /usr/bin/python3 - "$1" "$2" "$work/gateways.ready" <<'PY' &
import socket, struct, sys, time
port, live, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
imsi = ["250991234500001", "250011234500002", "250021234500003", "257011234500004"]
sockets = []
for i in range(live):
    number = 0x10000001 + i * 3
    message = (struct.pack("<I", number) + b"79161234567" + b"\x00" + bytes([10, 0, 0, i % 250])
               + b" " + b"%016d" % (356938035643800 + i) + imsi[i % 4].encode() + b" "
               + b"%02d" % (5 + i % 25))
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(message)
    sockets.append(s)
open(ready, "w").close()
time.sleep(600)
PY
    pids+=($!)
    for _ in $(seq 100); do [ -e "$work/gateways.ready" ] && break; sleep 0.1; done
}
