#!/usr/bin/env bash
# Screenshots of the import modules on a virtual display (Xvfb) with a window manager
# (openbox), opened from VexaServer's own menu: the configuration import ("Компоненты",
# "Загрузка файла конфигурации") with tests/data/spreadsheets/connections.xlsx read and
# checked, then the notes import ("Описание соединений", "Загрузка") with notes.xlsx read.
# Usage: scripts/modules-screenshot.sh [OUTPUT-PREFIX]   (default build/modules; pictures
# OUTPUT-PREFIX-setloom.png and OUTPUT-PREFIX-memloom.png). VEXA_BUILD=DIR uses an existing
# build tree instead of build/release. VEXA_SHOT_LNG=English shows the server and the
# modules in English; VEXA_SHOT_SETLOOM_BOOK and VEXA_SHOT_MEMLOOM_BOOK load other
# workbooks.
# Binds 127.0.0.1 only; stops what it starts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
prefix=$(realpath -m "${1:-build/modules}")
mkdir -p "$(dirname "$prefix")"

source scripts/shot-common.sh
shot_tools import:imagemagick openbox:openbox xdotool:xdotool
shot_build VexaServer Setloom Memloom VexaWorkbookReader
home=$work/home
gate=$(free_port)
language=${VEXA_SHOT_LNG:-Русский}
make_home "$home" "$gate" "$(free_port)" "Autostart=1\nPointer=1\nMultiPorts=1\n"
cp -r resources/Images "$home/"
# The build tree's module folder is laid out as an installation's.
ln -s "$build/Utilites" "$home/Utilites"
printf '[Main]\nState=0\nWidth=1000\nHeight=640\nLeft=20\nTop=40\n' >"$home/settings.ini"

shot_display 1280x720
sleep 1

VEXA_WORKBOOK_READER="$build/modules/frame/VexaWorkbookReader" \
    "$build/server/VexaServer" --home "$home" 2>"$work/server.log" &
server=$!
pids+=("$server")
for _ in $(seq 150); do
    xdotool search --onlyvisible --name 'Vexa Server' >/dev/null 2>&1 && break
    sleep 0.1
done
sleep 2

# open_module KEYS TITLE FILE: the "Компоненты" menu (at 118, 68 under openbox's title bar
# for a window at 20, 40), the item the keys reach, then the workbook typed into the open
# dialog. Prints the module window's id.
menu=118,68
[ "$language" = English ] && menu=95,68
open_module() {
    xdotool mousemove "${menu%,*}" "${menu#*,}" click 1
    sleep 0.7
    xdotool key --delay 300 $1
    for _ in $(seq 50); do
        xdotool search --onlyvisible --name "$2" >/dev/null 2>&1 && break
        sleep 0.1
    done
    # The module's window comes up at the same place each time (190, 40 under the title
    # bar): "Загрузить" is at 330, 171, its open dialog takes the file's path.
    xdotool mousemove 330 $((171 + panelShift)) click 1
    sleep 1.5
    xdotool type --delay 20 "$3"
    xdotool key Return
    sleep 2
}

# The buttons below "Загрузить" in the left panel.
readSheet() { xdotool mousemove 330 $((199 + panelShift)) click 1; sleep 1.5; }
checkLines() { xdotool mousemove 330 $((227 + panelShift)) click 1; sleep 1; }

# The English prompt takes a line less, and the buttons stand that much higher.
panelShift=0
if [ "$language" = English ]; then
    panelShift=-14
    setloomTitle="Meter connection check"
    memloomTitle="Connection descriptions import"
else
    setloomTitle="Проверка привязки приборов учета"
    memloomTitle="Загрузка описаний соединений"
fi
books=$top/tests/data/spreadsheets
open_module "Down Return" "$setloomTitle" "${VEXA_SHOT_SETLOOM_BOOK:-$books/connections.xlsx}"
readSheet
checkLines
import -window root "$prefix-setloom.png"
echo "configuration import: $prefix-setloom.png"
xdotool key Escape
sleep 1
# The notes import: "Описание соединений" is the second item, its "Загрузка" the first.
open_module "Down Down Right Return" "$memloomTitle" "${VEXA_SHOT_MEMLOOM_BOOK:-$books/notes.xlsx}"
readSheet
import -window root "$prefix-memloom.png"
echo "notes import: $prefix-memloom.png"
xdotool key Escape
sleep 0.5
kill -TERM "$server"
wait "$server" || true
