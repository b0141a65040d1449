# Sourced by the scripts that drive the test update server from a Windows program under Wine
# (benchmark.sh, slow_request_probe.sh), after scripts/common.sh.
#   serve_for_wine STATE: starts a test server in STATE and a Wine session of WINEPREFIX (default:
#   the download benchmarks' own prefix, so that ending its wineserver disturbs no test run); both
#   end when the script exits. Sets PORT.
serve_for_wine() {
  TEST_SERVER_STATE=$1
  export WINEPREFIX=${WINEPREFIX:-$ORVAN_CACHE/wineprefix-download-bench}
  ensure_wineprefix
  trap 'bash "$ORVAN_ROOT/tools/testserver/stop.sh" "$TEST_SERVER_STATE"; end_own_wine_session' EXIT
  bash "$ORVAN_ROOT/tools/testserver/start.sh" "$TEST_SERVER_STATE" --idle-timeout 600 >/dev/null
  PORT=$(cut -d' ' -f1 "$TEST_SERVER_STATE/port")
  start_wine_session end
}
