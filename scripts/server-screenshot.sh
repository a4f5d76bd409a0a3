#!/usr/bin/env bash
# Screenshots of VexaServer's own window on a virtual display (Xvfb) with a window manager
# (openbox) and a tray (trayer): the splash during start-up when it is caught, the main
# window after start-up with a list of a few hundred rows (bench/vexa_demo_rows), some of
# them live gateways, then the tray icon's menu, the File menu's export submenu and its save
# dialog. Ends the server with SIGTERM, as an
# operator's Exit, and shows what it wrote to "settings.ini".
# Usage: scripts/server-screenshot.sh [OUTPUT.png [ROWS [LIVE]]]   (default
# build/server-screenshot.png, 300 rows, 40 of them live;
# the splash, the tray menu, the menus, the export dialog, the grid's context menu and the
# connection dialog go beside it as OUTPUT-splash.png, OUTPUT-tray.png, OUTPUT-menus.png,
# OUTPUT-export.png, OUTPUT-context.png, OUTPUT-connection.png and OUTPUT-refusal.png).
# VEXA_BUILD=DIR uses an existing build tree instead of build/release. VEXA_SHOT_LNG=English
# runs the server in English; VEXA_SHOT_SIZE=WIDTHxHEIGHT (default 1280x720) sizes the
# display, and with VEXA_SHOT_DEFAULT_PLACE=1 the window takes its first-run size and place
# (the menus are then found from the window's place). Binds 127.0.0.1 only; stops what it
# starts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
output=$(realpath -m "${1:-build/server-screenshot.png}")
trayOutput=${output%.png}-tray.png
rows=${2:-300}
live=${3:-40}
mkdir -p "$(dirname "$output")"

source scripts/shot-common.sh
shot_tools import:imagemagick openbox:openbox trayer:trayer xdotool:xdotool
shot_build VexaServer vexa_demo_rows
home=$work/home
gate=$(free_port)
make_home "$home" "$gate" "$(free_port)" "Autostart=1\nPointer=1\nMultiPorts=1\n"
cp -r resources/Images "$home/"
"$build/bench/vexa_demo_rows" "$home" "$rows"
if [ "${VEXA_SHOT_DEFAULT_PLACE:-0}" != 1 ]; then
    # A window place from an earlier run, to see it restored.
    printf '[Main]\nState=0\nWidth=1240\nHeight=640\nLeft=20\nTop=40\n' >"$home/settings.ini"
fi

shot_display 1280x720
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 \
    --SetDockType true --transparent false --tint 0x30343a >/dev/null 2>&1 &
pids+=($!)
sleep 1

VEXA_SYNC_PERIOD_MS=500 VEXA_DISPLAY_PERIOD_MS=500 "$build/server/VexaServer" --home "$home" \
    2>"$work/server.log" &
server=$!
pids+=("$server")
# The splash comes first, while start-up runs (it may be over before it is caught).
splashOutput=${output%.png}-splash.png
for _ in $(seq 100); do
    if for id in $(xdotool search --onlyvisible --classname VexaServer 2>/dev/null); do
        xdotool getwindowgeometry "$id"
    done | grep -q 'Geometry: 601x400'; then
        import -window root "$splashOutput"
        echo "splash: $splashOutput"
        break
    fi
    sleep 0.05
done
# The main window comes up when start-up has ended.
for _ in $(seq 150); do
    xdotool search --onlyvisible --name 'Vexa Server' >/dev/null 2>&1 && break
    sleep 0.1
done
for _ in $(seq 100); do
    ss -Htln "sport = :$gate" | grep -q . && break
    sleep 0.1
done
start_live_gateways "$gate" "$live"
# A few display ticks, so that the live rows show as connected.
sleep 4
import -window root "$output"
echo "screenshot: $output"

# The tray icon's menu: a right click on the icon, the first one at the tray's right end.
read -r width _ < <(xdotool getdisplaygeometry)
xdotool mousemove $((width - 14)) 14 click 3
sleep 1
import -window root "$trayOutput"
echo "tray menu: $trayOutput"
xdotool key Escape

# The main window's menus, by keyboard once the File menu is open (disabled items are
# skipped): the export submenu, then the save dialog of its HTML item.
menusOutput=${output%.png}-menus.png
dialogOutput=${output%.png}-export.png
# The window's place is the one settings.ini gives above (20, 40): under openbox's title bar
# its "File" menu is at 47, 68.
mainWindow=$(xdotool search --onlyvisible --name 'Vexa Server' | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$mainWindow")"
originX=$((X - 20))
originY=$((Y - 40 - 23))
open_file_menu() {
    xdotool mousemove $((originX + 47)) $((originY + 68)) click 1
    sleep 0.7
}
open_file_menu
xdotool key --delay 300 Down Down Right
sleep 0.7
import -window root "$menusOutput"
echo "menus: $menusOutput"
xdotool key Return
sleep 1.5
import -window root "$dialogOutput"
echo "export dialog: $dialogOutput"
xdotool key Escape
sleep 0.5

# The grid's context menu on the second line, its second item (a new connection; the first
# is the chart, the terminal item is hidden while the terminal is off) and the
# dialog; then a server port below the allowed range and "OK", which shows the refusal at
# the field.
contextOutput=${output%.png}-context.png
connectionOutput=${output%.png}-connection.png
refusalOutput=${output%.png}-refusal.png
xdotool mousemove $((originX + 400)) $((originY + 170)) click 1
sleep 0.3
xdotool click 3
sleep 0.7
import -window root "$contextOutput"
echo "context menu: $contextOutput"
xdotool key --delay 200 Down Down Return
sleep 1
import -window root "$connectionOutput"
echo "connection dialog: $connectionOutput"
dialog=$(xdotool search --onlyvisible --name 'Создание подключения|New connection' | head -n 1)
if [ -n "$dialog" ]; then
    # The server port field, where the dialog's layout puts it.
    xdotool mousemove --window "$dialog" 247 213 click 1
    xdotool key ctrl+a
    xdotool type --delay 50 1024
    xdotool key Return
    sleep 0.5
    import -window root "$refusalOutput"
    echo "refusal: $refusalOutput"
    xdotool key Escape
fi
sleep 0.5
kill -TERM "$server"
wait "$server" || true
echo "settings.ini after the exit:"
cat "$home/settings.ini"
echo "server log (last lines):"
tail -n 5 "$work/server.log"
cp "$work/server.log" "${output%.png}.log"
