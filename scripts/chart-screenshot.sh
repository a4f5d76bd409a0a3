#!/usr/bin/env bash
# Screenshots of the connection chart window of VexaServer on a virtual display (Xvfb) with a
# window manager (openbox): the server runs with a list of a few hundred rows
# (bench/vexa_demo_rows), minute files of the last days and last month's archive made up
# for them; the chart is opened from the grid's context menu for the first line, then shown
# for yesterday, zoomed in with the wheel, and moved to the previous month.
# Usage: scripts/chart-screenshot.sh [OUTPUT.png]   (default build/chart-screenshot.png; the
# other views go beside it as OUTPUT-day.png, OUTPUT-zoom.png and OUTPUT-month.png).
# VEXA_BUILD=DIR uses an existing build tree instead of build/release. Binds 127.0.0.1
# only; stops what it starts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
output=$(realpath -m "${1:-build/chart-screenshot.png}")
mkdir -p "$(dirname "$output")"

source scripts/shot-common.sh
shot_tools import:imagemagick openbox:openbox xdotool:xdotool
shot_build VexaServer vexa_demo_rows
home=$work/home
gate=$(free_port)
make_home "$home" "$gate" "$(free_port)" 'Autostart=1\n'
cp -r resources/Images "$home/"
"$build/bench/vexa_demo_rows" "$home" 300
printf '[Main]\nState=0\nWidth=1240\nHeight=640\nLeft=20\nTop=40\n' >"$home/settings.ini"

# Minute files of this month up to today, and last month's archive as the backup names it:
# each gateway polled a few times an hour, with longer sessions in working hours and, for
# some, a night without connection. Today's file stops at the current minute.
/usr/bin/python3 - "$home" <<'PY'
import datetime, io, os, random, struct, sys, zipfile
home = sys.argv[1]
entries, size = 40002, 192

def day_image(day, until):
    image = bytearray(entries * size)
    rng = random.Random(day.toordinal())
    for r in range(1, 301):
        idd = 0x10000000 + r
        words = [0] * 23
        def mark(m):
            if m < until:
                words[m // 64] |= 1 << (m % 64)
        offline = rng.random() < 0.15
        for hour in range(24):
            if offline and 1 <= hour <= 5:
                continue
            for _ in range(rng.choice((1, 2, 3))):
                start = hour * 60 + rng.randrange(60)
                for m in range(start, min(start + rng.randrange(2, 9), 1440)):
                    mark(m)
            if 8 <= hour <= 17 and rng.random() < 0.35:
                start = hour * 60 + rng.randrange(30)
                for m in range(start, min(start + rng.randrange(20, 95), 1440)):
                    mark(m)
        struct.pack_into("<q23Q", image, r * size, idd, *words)
    return bytes(image)

def name(day):
    return "log__%02d-%02d-%04d_00-00.tlg" % (day.day, day.month, day.year)

now = datetime.datetime.now()
today = now.date()
os.makedirs(os.path.join(home, "Log", "MainTab"), exist_ok=True)
for back in range(0, 12):
    day = today - datetime.timedelta(days=back)
    if day.month != today.month:
        break
    until = now.hour * 60 + now.minute if back == 0 else 1440
    with open(os.path.join(home, "Log", name(day)), "wb") as f:
        f.write(day_image(day, until))

first = today.replace(day=1)
last_month_end = first - datetime.timedelta(days=1)
os.makedirs(os.path.join(home, "Archive"), exist_ok=True)
archive = os.path.join(home, "Archive", "VexaLogs__%02d-%02d-%04d_00-00.zip" % (1, first.month, first.year))
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
    for d in range(3, last_month_end.day + 1, 2):
        day = last_month_end.replace(day=d)
        z.writestr("Log\\" + name(day), day_image(day, 1440))
PY

shot_display 1280x720
sleep 1

"$build/server/VexaServer" --home "$home" 2>"$work/server.log" &
server=$!
pids+=("$server")
for _ in $(seq 300); do
    xdotool search --onlyvisible --name 'Vexa Server' >/dev/null 2>&1 && break
    sleep 0.1
done
sleep 3

# The first line of the grid (the window stands at 20, 40 as settings.ini says): select it,
# open the context menu on it and take its first item.
xdotool mousemove 300 150 click 1
sleep 0.5
xdotool mousemove 300 150 click 3
sleep 0.8
xdotool key Down Return
chart=""
for _ in $(seq 100); do
    chart=$(xdotool search --onlyvisible --name 'График выхода на связь|Connection chart' 2>/dev/null | head -1) &&
        [ -n "$chart" ] && break
    sleep 0.1
done
[ -n "$chart" ] || { echo "the chart window did not open" >&2; exit 1; }
sleep 1.5
import -window root "$output"
echo "today: $output"

# Where the window is, to find the calendar and the plot in it.
eval "$(xdotool getwindowgeometry --shell "$chart")"
echo "chart window at $X,$Y, $WIDTH x $HEIGHT"
# A day of the second week: a click on its cell (the calendar's cells are about 24 x 19
# pixels below its 48-pixel navigation bar and header).
xdotool mousemove $((X + ${VEXA_CELL_X:-90})) $((Y + ${VEXA_CELL_Y:-83})) click 1
sleep 1.5
import -window root "${output%.png}-day.png"
echo "a day of the second week: ${output%.png}-day.png"

# A hundred wheel notches over the plot, a third of the way across.
xdotool mousemove $((X + 170 + (WIDTH - 170) / 3)) $((Y + HEIGHT / 2))
sleep 0.3
for _ in $(seq 100); do xdotool click 4; sleep 0.03; done
sleep 1
import -window root "${output%.png}-zoom.png"
echo "zoomed: ${output%.png}-zoom.png"

# The previous month: Page Up in the calendar (which has the focus since the click) turns
# the page, opens its archive and picks the same day there; Right moves to the day after,
# which the archive holds.
xdotool key Prior
sleep 3
xdotool key Right
sleep 1.5
import -window root "${output%.png}-month.png"
echo "previous month: ${output%.png}-month.png"

kill -TERM "$server"
wait "$server" || true
tail -n 5 "$work/server.log"
