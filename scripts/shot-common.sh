# Sourced by the screenshot scripts: a working folder removed at the end, the processes they
# start (ended with SIGTERM at the end, in the order started), free loopback ports, and an
# installation folder with the language files and a settings file bound to 127.0.0.1.
work=$(mktemp -d /tmp/vexa-shot.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# make_home DIR GATEWAY_PORT CLIENT_PORT [EXTRA_LINES]
make_home() {
    mkdir -p "$1"
    cp -r resources/Language "$1/"
    printf '[main]\nPortIn=%s\nPortOut=%s\nPortThru=0\nListenIP=127.0.0.1\n%b' "$2" "$3" "${4:-}" \
        >"$1/confign.ini"
}
