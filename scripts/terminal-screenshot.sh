#!/usr/bin/env bash
# Screenshots of VexaServer's terminal window on a virtual display (Xvfb) with a window
# manager (openbox): a live gateway that reports now and then and answers what it is sent,
# the terminal opened on it from the grid (a click on its line, Ctrl+T), a typed line and
# the command-mode request sent, first in ASCII, then in HEX with "Только данные" ticked.
# Usage: scripts/terminal-screenshot.sh [OUTPUT.png]   (default build/terminal-screenshot.png;
# the HEX view goes beside it as OUTPUT-hex.png). VEXA_BUILD=DIR uses an existing build tree
# instead of build/release. Binds 127.0.0.1 only; stops what it starts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
output=$(realpath -m "${1:-build/terminal-screenshot.png}")
hexOutput=${output%.png}-hex.png
mkdir -p "$(dirname "$output")"

source scripts/shot-common.sh
shot_tools import:imagemagick openbox:openbox xdotool:xdotool
shot_build VexaServer
home=$work/home
gate=$(free_port)
make_home "$home" "$gate" "$(free_port)" 'Autostart=1\nPointer=1\nTerminal=1\n'
cp -r resources/Images "$home/"
printf '[Main]\nState=0\nWidth=1000\nHeight=300\nLeft=20\nTop=40\n' >"$home/settings.ini"

shot_display 1280x800
sleep 1

VEXA_SYNC_PERIOD_MS=500 VEXA_DISPLAY_PERIOD_MS=500 "$build/server/VexaServer" --home "$home" \
    2>"$work/server.log" &
server=$!
pids+=("$server")
for _ in $(seq 150); do
    xdotool search --onlyvisible --name 'Vexa Server' >/dev/null 2>&1 && break
    sleep 0.1
done
for _ in $(seq 100); do
    ss -Htln "sport = :$gate" | grep -q . && break
    sleep 0.1
done

# A type-4 gateway (55-byte identification) that sends a meter reading every 0.7 s and
# answers each line it is sent like a modem would.
/usr/bin/python3 - "$gate" <<'PY' &
import socket, struct, sys, time
port = int(sys.argv[1])
number = 0x10000004
ident = (struct.pack("<I", number) + b"79161234567" + b"\x00" + bytes([10, 0, 0, 4]) + b" "
         + b"356938035643800" + b" " + b"250011234500001" + b" " + b"21")
s = socket.create_connection(("127.0.0.1", port))
s.sendall(ident)
s.settimeout(0.7)
end, reading = time.time() + 300, 12345
while time.time() < end:
    try:
        got = s.recv(4096)
        if not got:
            break
        if b"***COMMIT CONFIG***" in got:
            s.sendall(b"CONFIG MODE\r\n")
        elif got.endswith(b"\r"):
            s.sendall(b"\r\n" + got.strip() + b"\r\nVexa modem 4.2\r\nOK\r\n")
    except socket.timeout:
        reading += 7
        s.sendall(b"\x02METER 0004 " + str(reading).encode() + b" kWh \xaf\xe0\xae\xa2\xa5\xe0\xaa\xa0\x03")
PY
pids+=($!)
# Its row shows after a synchronisation and a display tick.
sleep 3

# The first grid line, below the title bar, the menu bar and the header; then Ctrl+T.
main=$(xdotool search --onlyvisible --name 'Vexa Server' | head -n 1)
xdotool windowactivate --sync "$main" 2>/dev/null || true
xdotool mousemove --window "$main" 150 55 click 1
sleep 0.5
xdotool key ctrl+t
for _ in $(seq 50); do
    xdotool search --onlyvisible --name '^10000004$' >/dev/null 2>&1 && break
    sleep 0.1
done
terminal=$(xdotool search --onlyvisible --name '^10000004$' | head -n 1)
xdotool windowmove "$terminal" 120 260
sleep 2.2
# The input has the focus: a line typed and sent with Enter, then "Командный режим".
xdotool type --delay 60 'ATI'
xdotool key Return
sleep 1.5
eval "$(xdotool getwindowgeometry --shell "$terminal")"
# The buttons are the last row of the window, "Командный режим" first.
xdotool mousemove --window "$terminal" 60 $((HEIGHT - 22)) click 1
sleep 2
import -window root "$output"
echo "screenshot: $output"

# HEX and "Только данные": the radio button at the group's right choice, the box at the right.
xdotool mousemove --window "$terminal" 105 50 click 1
xdotool mousemove --window "$terminal" $((WIDTH - 60)) $((HEIGHT - 22)) click 1
sleep 2.5
import -window root "$hexOutput"
echo "hex view: $hexOutput"

kill -TERM "$server"
wait "$server" || true
echo "server log (last lines):"
tail -n 5 "$work/server.log"
