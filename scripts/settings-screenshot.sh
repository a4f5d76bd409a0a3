#!/usr/bin/env bash
# Screenshots of VexaServer's settings dialog on a virtual display (Xvfb) with a window
# manager (openbox): the dialog opened from the main menu ("Настройки", "Конфигурация"),
# one picture per page, in the order the pages are reached from the first one shown.
# Usage: scripts/settings-screenshot.sh [OUTPUT-PREFIX]   (default build/settings; pictures
# OUTPUT-PREFIX-page0.png .. -page5.png, numbered by the page's place in the dialog, the port
# warning raised over it and closed with its OK (-refusal.png, -refusal-closed.png), and
# OUTPUT-PREFIX-after-ok.png once "OK" has closed it).
# VEXA_BUILD=DIR uses an existing build tree instead of build/release. VEXA_SHOT_PUBRELAY=
# PATH installs that MQTT publisher with MQTT on and a broker port nobody listens on, so that
# the MQTT page shows the publisher retrying. Binds 127.0.0.1 only; stops what it starts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
prefix=$(realpath -m "${1:-build/settings}")
mkdir -p "$(dirname "$prefix")"

source scripts/shot-common.sh
shot_tools import:imagemagick openbox:openbox xdotool:xdotool
shot_build VexaServer
home=$work/home
gate=$(free_port)
client=$(free_port)
make_home "$home" "$gate" "$client" \
    'Autostart=1\nPointer=1\nGateDel_Enabled=1\nGateDelDepth=45\nUDP_Enabled=1\nUDP_Port=10005\n'
cp -r resources/Images "$home/"
if [ -n "${VEXA_SHOT_PUBRELAY:-}" ]; then
    mkdir -p "$home/Plugins/Pubrelay"
    cp "$VEXA_SHOT_PUBRELAY" "$home/Plugins/Pubrelay/Pubrelay.so"
    printf 'MQTT_Enabled=1\nMQTT_IP=127.0.0.1\nMQTT_Port=%s\n' "$(free_port)" >>"$home/confign.ini"
fi
printf '[Main]\nState=0\nWidth=1000\nHeight=640\nLeft=20\nTop=40\n' >"$home/settings.ini"

shot_display 1280x720
sleep 1

# The autostart entry of a confirmed dialog must not land in the operator's own session.
XDG_CONFIG_HOME=$work/config "$build/server/VexaServer" --home "$home" 2>"$work/server.log" &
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
sleep 1
# The window's place is (20, 40): under openbox's title bar the "Настройки" menu is at
# 206, 68 (after "Файл" and "Компоненты"); its first item is the configuration.
xdotool mousemove 206 68 click 1
sleep 0.7
xdotool key --delay 300 Down Return
sleep 1.5
# The first page shown is the features page (2); Ctrl+Tab walks on from there.
for page in 2 3 4 5 0 1; do
    import -window root "$prefix-page$page.png"
    echo "page $page: $prefix-page$page.png"
    xdotool key ctrl+Tab
    sleep 0.7
done
# The gateway port set to the server's own client port: "OK" raises the port warning over
# the dialog; its own OK (it has the focus) closes it, and the port goes back.
xdotool key ctrl+shift+Tab
sleep 0.7
xdotool key Tab ctrl+a
xdotool type --delay 50 "$client"
xdotool key Return
sleep 1.5
import -window root "$prefix-refusal.png"
echo "port warning: $prefix-refusal.png"
xdotool key Return
sleep 1
import -window root "$prefix-refusal-closed.png"
echo "warning closed: $prefix-refusal-closed.png"
xdotool key ctrl+a
xdotool type --delay 50 "$gate"
# "OK" (the default button) with the values as loaded: the dialog closes and every key of
# the dialog is in the file, the ones the start file lacked too.
xdotool key Return
sleep 1
if grep -q '^MQTT_ClientID=' "$home/confign.ini"; then
    echo "OK wrote the settings:"
else
    echo "OK did not write the settings:"
fi
cat "$home/confign.ini"
import -window root "$prefix-after-ok.png"
echo "after OK: $prefix-after-ok.png"
kill -TERM "$server"
wait "$server" || true
echo "server log (last lines):"
tail -n 5 "$work/server.log"
