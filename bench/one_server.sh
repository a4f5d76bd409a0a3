# Sourced by the bench scripts that start one VexaServer at a time: the script keeps the
# server's pid in serverPid (0 when none runs) and its scratch folder in work. On exit the
# server is stopped and the folder removed.
serverPid=0
cleanup() {
    if [ "$serverPid" -gt 0 ] && kill -0 "$serverPid" 2>/dev/null; then
        kill -TERM "$serverPid"
        wait "$serverPid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { # a port below the local (ephemeral) range that nothing uses
    local p i
    for ((i = 0; i < 1000; i++)); do
        p=$((20000 + RANDOM % 12000))
        if [ -z "$(ss -Htan "( sport = :$p )" 2>/dev/null)" ]; then
            echo "$p"
            return 0
        fi
    done
    return 1
}
