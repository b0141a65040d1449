#!/usr/bin/env bash
# slow_request_probe.sh BUILD_DIR [SIZE_MB [RATE_KB...]]: runs slow_request_probe.exe under Wine
# against the test update server: the bytes a client hands to the socket before the server reads
# them, then a POST of SIZE_MB (default 4) that the server reads at each RATE_KB (default 512 256
# 128 64 32 KB/s) with the service's own limits. WINEPREFIX defaults to a prefix of the probe's
# own, so that ending a wineserver that still serves it disturbs no test run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../scripts/common.sh"
say_why_on_stop
build=$(cd "${1:?usage: slow_request_probe.sh BUILD_DIR [SIZE_MB [RATE_KB...]]}" && pwd)
size=${2:-4}
shift $(( $# > 1 ? 2 : 1 ))
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(512 256 128 64 32)
export WINEPREFIX=${WINEPREFIX:-$ORVAN_CACHE/wineprefix-download-bench}
ensure_wineprefix
state=$build/probe-server
cleanup() {
  bash "$here/stop.sh" "$state"
  end_own_wine_session
}
trap cleanup EXIT
bash "$here/start.sh" "$state" --idle-timeout 600 >/dev/null
port=$(cut -d' ' -f1 "$state/port")
start_wine_session end
wine "$build/tests/serverlink/slow_request_probe.exe" "$(winepath -w "$state")" "$port" "$size" "${rates[@]}" \
  >"$state/probe.out" 2>&1 || true
iconv -f CP1251 -t UTF-8 "$state/probe.out"
