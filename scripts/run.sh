#!/usr/bin/env bash
# scripts/run.sh [start|offer-update|stop|status]
# start (the default): sets the machine up and builds like test.sh, starts the test update server
# with a sample repository on 127.0.0.1, points Tannix at it, registers Tannix.exe as the Windows
# service "Orvan Tannix" in the run's Wine prefix, starts it and shows that it runs, then starts
# Velcor.exe on the display (DISPLAY, or an Xvfb of its own on a free display when there is none).
# The programs run installed, as a user has them: the updater's own packet "ZephelWin32-1.0", a
# real MSI package made from this build, puts Tannix.exe, Velcor.exe and the test key into the
# program folder (C:\Program Files\Orvan\OrvanUpdate). The sample packets are real MSI packages
# too (scripts/demo_repo.py): "Атлас области" to install anew, and "Карта города" installed at
# 24.1 with 24.2 offered through a delta; the server offers the updater at the installed
# version, so Velcor opens on its packet screens.
# offer-update: the server offers "ZephelWin32-1.1", made like 1.0, from its next request on; after
# the next synchronisation (the refresh button) Velcor turns to its self-update screen, and
# "Обновить!" runs the whole self-update: the service replaces its own programs and Velcor comes
# back.
# stop: ends Velcor, stops and unregisters the service, uninstalls the programs, stops the server
# and ends the prefix's Wine session (and the Xvfb the run started).
# The run has a prefix of its own (WINEPREFIX, default $ORVAN_CACHE/wineprefix-run), so test runs,
# which register and remove the same service in theirs, never touch it.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
without_address_randomisation "${BASH_SOURCE[0]}" "$@"
say_why_on_stop

action=${1:-start}
BUILD_DIR=${BUILD_DIR:-$ORVAN_ROOT/build}
export WINEPREFIX=${WINEPREFIX:-$ORVAN_CACHE/wineprefix-run}
STATE=$BUILD_DIR/run-server
SERVICE="Orvan Tannix"
PACKETTOOL=("/usr/bin/python3" "$ORVAN_ROOT/tools/packettool/packettool.py")
KEY=$ORVAN_ROOT/tests/fixtures/keys/test_private_key.pem
PROGRAM_DIR="$WINEPREFIX/drive_c/Program Files/Orvan/OrvanUpdate"
TANNIX='C:\Program Files\Orvan\OrvanUpdate\Tannix.exe'
VELCOR='C:\Program Files\Orvan\OrvanUpdate\Velcor.exe'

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

# The display, or an Xvfb of the run's own. Chosen before the Wine session starts: the service
# inherits the session's environment, and the Velcor that a self-update starts again inherits the
# service's, so a display found only later would never reach it.
ensure_display() {
  OWN_DISPLAY=0
  if [ -z "${DISPLAY:-}" ]; then
    OWN_DISPLAY=1
    # A start over an earlier one replaces its Xvfb rather than leaving it running unnamed.
    stop_pidfile "$STATE/xvfb.pid"
    start_xvfb
    echo "$XVFB_PID" >"$STATE/xvfb.pid"
    echo "$DISPLAY" >"$STATE/display"
  fi
  export DISPLAY
}

# The updater's packets from this build: 1.0 to install now and to list on the server, 1.1 kept
# aside for offer-update.
make_updater_packets() {
  # The updater's packet is kept off the packet screens by its service group.
  local files=(--program-file "$BUILD_DIR/service/Tannix.exe" --program-file "$BUILD_DIR/ui/Velcor.exe"
               --program-file "$BUILD_DIR/service/rsa_public_key"
               --meta "000000Hidden=Служебные" --category "updater:000000Hidden=Обновление")
  "${PACKETTOOL[@]}" msi --key "$KEY" --full-name ZephelWin32-1.0 --out "$STATE/ZephelWin32-1.0.msi" \
    "${files[@]}" >>"$STATE/products"
  "${PACKETTOOL[@]}" addmsi --key "$KEY" --repo "$STATE/repo" --full-name ZephelWin32-1.0 \
    "${files[@]}" >/dev/null
  rm -rf "$STATE/updater-next"
  "${PACKETTOOL[@]}" addmsi --key "$KEY" --repo "$STATE/updater-next" --full-name ZephelWin32-1.1 \
    "${files[@]}" >>"$STATE/products"
}

# Removes whichever version of the programs a run installed (a self-update leaves 1.1).
uninstall_programs() {
  local code
  [ -s "$STATE/products" ] || return 0
  while read -r code; do winecmd msiexec /quiet /x "{$code}" >/dev/null; done <"$STATE/products"
}

start_velcor() {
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
  # The build folder is this start's until the updater's packets are made from it.
  trap release_build_dir EXIT
  hold_build_dir "$BUILD_DIR"
  setup_all
  build_tree "$BUILD_DIR"

  stop_server
  mkdir -p "$STATE"
  rm -f "$STATE/port" "$STATE/pid"
  # The sample repository, signed with the test key that the programs carry, and the updater's
  # packets made from this build's programs.
  rm -rf "$STATE/repo" "$STATE/products"
  /usr/bin/python3 "$ORVAN_ROOT/scripts/demo_repo.py" build --key "$KEY" --repo "$STATE/repo" \
    --installers "$STATE" >>"$STATE/products"
  make_updater_packets
  release_build_dir
  setsid /usr/bin/python3 "$ORVAN_ROOT/tools/testserver/testserver.py" --state "$STATE" \
    --idle-timeout 604800 </dev/null >>"$STATE/server.log" 2>&1 &
  for _ in $(seq 1 200); do [ -s "$STATE/port" ] && break; sleep 0.05; done
  [ -s "$STATE/port" ] || { echo "the test update server did not start" >&2; cat "$STATE/server.log" >&2; exit 1; }
  url="http://127.0.0.1:$(cut -d' ' -f1 "$STATE/port")"

  ensure_display
  # A session still running in the run's prefix is an earlier start's (its service and Velcor),
  # which this start replaces: no need to wait long for it.
  start_wine_session end 2
  # An Xvfb of the run's own has no window manager, and Wine then waits two seconds for every
  # framed window it hides (a question box after its answer, the main window at "Закрыть окно")
  # before it draws anything else. Windows Wine manages itself are hidden at once; on the user's
  # display the window manager keeps its part.
  if [ "$OWN_DISPLAY" = 1 ]; then
    winecmd reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null
  else
    winecmd reg delete 'HKCU\Software\Wine\X11 Driver' /v Managed /f >/dev/null
  fi
  [ -f "$PROGRAM_DIR/Tannix.exe" ] && winecmd "$TANNIX" /UnregServer >/dev/null
  uninstall_programs
  # The service's data from an earlier run would describe another sample repository.
  rm -rf "$WINEPREFIX/drive_c/ProgramData/Orvan"
  # The package copies itself into the service's store by its file name, the packet's full name.
  winecmd msiexec /quiet /i "Z:${STATE//\//\\}\\ZephelWin32-1.0.msi" >/dev/null
  [ -f "$PROGRAM_DIR/Tannix.exe" ] || { echo "the programs did not install into $PROGRAM_DIR" >&2; exit 1; }
  winecmd msiexec /quiet /i "Z:${STATE//\//\\}\\citymap-24.1.msi" >/dev/null
  cat >"$PROGRAM_DIR/OrvanUpdate.config" <<XML
<update_config><server><use_default>false</use_default><custom_servers><custom_server>$url</custom_server></custom_servers></server><proxy sel_type="none"/></update_config>
XML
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
  if [ -f "$PROGRAM_DIR/Tannix.exe" ]; then
    winecmd sc stop "$SERVICE" >/dev/null
    winecmd "$TANNIX" /UnregServer >/dev/null
  fi
  uninstall_programs
  stop_server
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  stop_pidfile "$STATE/xvfb.pid"
  rm -f "$STATE/display"
  echo "stopped"
  ;;
offer-update)
  [ -d "$STATE/updater-next" ] || { echo "nothing to offer: start the run first" >&2; exit 1; }
  /usr/bin/python3 "$ORVAN_ROOT/scripts/demo_repo.py" offer --from "$STATE/updater-next" --repo "$STATE/repo"
  echo "the server offers ZephelWin32-1.1; the refresh button in Velcor synchronises and shows the self-update screen"
  ;;
status)
  status
  ;;
*)
  echo "usage: $0 [start|offer-update|stop|status]" >&2
  exit 2
  ;;
esac
