#!/usr/bin/env bash
# scripts/run.sh [start|stop|status]
# start (the default): sets the machine up and builds like test.sh, starts the test update server
# with a sample repository on 127.0.0.1, points Tannix at it, registers Tannix.exe as the Windows
# service "Orvan Tannix" in the run's Wine prefix, starts it and shows that it runs, then starts
# Velcor.exe on the display (DISPLAY, or an Xvfb of its own on a free display when there is none).
# stop: ends Velcor, stops and unregisters the service, stops the server and ends the prefix's Wine
# session (and the Xvfb the run started).
# The run has a prefix of its own (WINEPREFIX, default $ORVAN_CACHE/wineprefix-run), so test runs,
# which register and remove the same service in theirs, never touch it.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

action=${1:-start}
BUILD_DIR=${BUILD_DIR:-$ORVAN_ROOT/build}
export WINEPREFIX=${WINEPREFIX:-$ORVAN_CACHE/wineprefix-run}
STATE=$BUILD_DIR/run-server
TANNIX=$BUILD_DIR/service/Tannix.exe
VELCOR=$BUILD_DIR/ui/Velcor.exe
SERVICE="Orvan Tannix"

# Wine programs write into files, never into pipes: the service inherits the first command's
# output and a pipe would stay open for as long as it runs.
winecmd() {
  local out
  out=$(mktemp)
  wine "$@" >"$out" 2>&1 || true
  tr -d '\r' <"$out"
  rm -f "$out"
}

server_pid() { [ -s "$STATE/pid" ] && cat "$STATE/pid" || true; }

stop_server() {
  stop_pid "$(server_pid)" 10
  rm -f "$STATE/pid" "$STATE/port"
}

stop_pidfile() {
  stop_pid "$([ -s "$1" ] && cat "$1" || true)" 5
  rm -f "$1"
}

# Velcor on the display; without one, on an Xvfb of the run's own.
start_velcor() {
  [ -f "$VELCOR" ] || { echo "Velcor.exe is not built; the service runs without it"; return; }
  if [ -z "${DISPLAY:-}" ]; then
    start_xvfb
    echo "$XVFB_PID" >"$STATE/xvfb.pid"
    echo "$DISPLAY" >"$STATE/display"
  fi
  DISPLAY=$DISPLAY setsid wine "$VELCOR" </dev/null >"$STATE/velcor.log" 2>&1 &
  echo $! >"$STATE/velcor.pid"
  echo "Velcor: started on display $DISPLAY (pid $(cat "$STATE/velcor.pid"))"
}

status() {
  wine_env
  echo "update server: $( [ -s "$STATE/port" ] && echo "http://127.0.0.1:$(cut -d' ' -f1 "$STATE/port") (pid $(server_pid))" || echo "not running")"
  winecmd sc query "$SERVICE"
  echo "service log: $WINEPREFIX/drive_c/ProgramData/Orvan/OrvanUpdate/Log/update_service_log.txt (UTF-16LE)"
}

case "$action" in
start)
  setup_all
  mkdir -p "$BUILD_DIR"
  build_tree "$BUILD_DIR"

  stop_server
  mkdir -p "$STATE"
  rm -f "$STATE/port" "$STATE/pid"
  # The sample repository is made on first start, signed with the test key that the build puts
  # beside Tannix.exe.
  setsid /usr/bin/python3 "$ORVAN_ROOT/tools/testserver/testserver.py" --state "$STATE" \
    --idle-timeout 604800 </dev/null >>"$STATE/server.log" 2>&1 &
  for _ in $(seq 1 200); do [ -s "$STATE/port" ] && break; sleep 0.05; done
  [ -s "$STATE/port" ] || { echo "the test update server did not start" >&2; cat "$STATE/server.log" >&2; exit 1; }
  url="http://127.0.0.1:$(cut -d' ' -f1 "$STATE/port")"

  cat >"$BUILD_DIR/service/OrvanUpdate.config" <<XML
<update_config><server><use_default>false</use_default><custom_servers><custom_server>$url</custom_server></custom_servers></server><proxy sel_type="none"/></update_config>
XML
  wineserver -p
  winecmd "$TANNIX" /UnregServer >/dev/null
  winecmd "$TANNIX" /Service
  winecmd sc start "$SERVICE" >/dev/null
  for _ in $(seq 1 100); do
    winecmd sc query "$SERVICE" | grep -q RUNNING && break
    sleep 0.1
  done
  status
  start_velcor
  echo "stop with: bash scripts/run.sh stop"
  ;;
stop)
  wine_env
  stop_pidfile "$STATE/velcor.pid"
  if [ -f "$TANNIX" ]; then
    winecmd sc stop "$SERVICE" >/dev/null
    winecmd "$TANNIX" /UnregServer >/dev/null
  fi
  stop_server
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  stop_pidfile "$STATE/xvfb.pid"
  rm -f "$STATE/display"
  echo "stopped"
  ;;
status)
  status
  ;;
*)
  echo "usage: $0 [start|stop|status]" >&2
  exit 2
  ;;
esac
