#!/usr/bin/env bash
# scripts/screenshots.sh [OUT_DIR]
# Pictures of Velcor's main screens for the README, taken from the run command's demo on an Xvfb
# of the run's own: the installed packets with the city map's update picked and its details open,
# the new packets, the downloads while the server prepares them, the same finished, the settings,
# the question "Применить настройки?" after a change to them, and the help. Saves PNGs of the
# window, its caption included, into OUT_DIR (docs/screens by default) and ends the run.
# WINEPREFIX as for the run command (default $ORVAN_CACHE/wineprefix-run).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

OUT=${1:-$ORVAN_ROOT/docs/screens}
BUILD_DIR=${BUILD_DIR:-$ORVAN_ROOT/build}
STATE=$BUILD_DIR/run-server
export WINEPREFIX=${WINEPREFIX:-$ORVAN_CACHE/wineprefix-run}
export BUILD_DIR
# An X server of the run's own: nothing else on the pictures, nothing of the user's touched.
unset DISPLAY

bash "$ORVAN_ROOT/scripts/run.sh" start
trap 'bash "$ORVAN_ROOT/scripts/run.sh" stop >/dev/null' EXIT
export DISPLAY
DISPLAY=$(cat "$STATE/display")
mkdir -p "$OUT"

window=
for _ in $(seq 1 120); do
  window=$(xdotool search --name 'Центр обновлений Марвольт' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.5
done
[ -n "$window" ] || { echo "Velcor's window did not open" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$window")"

# With no window manager Wine draws the window's frame itself (the run command's Xvfb), and the
# window's place is its frame's: a click goes to a point of the window as its pictures show it,
# caption included, then the program has time to answer.
click() { xdotool mousemove $((X + $1)) $((Y + $2)) click 1; sleep "${3:-1.5}"; }
shot() { import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$OUT/$1.png"; echo "$OUT/$1.png"; }

# The start-up synchronisation fills the lists.
sleep 6
# Installed packets: the city map's update checked and selected, so its details show.
click 241 155
click 424 155
shot installed
# New packets: the atlas checked.
click 100 133 3
click 241 155
shot new
# Downloads: the server keeps both packets in preparation for one poll, so the progress shows.
echo '{"prepare_polls": {"atlas-1.0": 1, "citymap-24.2": 1}}' >"$STATE/control.json"
click 100 171 3
click 284 113 4
shot downloads
sleep 25
shot downloads_done
# Settings; a change to them ("Вручную"), and leaving for the help asks whether to apply it: "Нет"
# (the focus goes from "Да" to it) leaves the settings as they were.
click 78 248 3
shot settings
click 501 408 1
click 72 270 2
shot settings_question
xdotool key Tab Return
sleep 3
shot help
