#!/usr/bin/env bash
# slow_request_probe.sh BUILD_DIR [SIZE_MB [RATE_KB...]]: runs slow_request_probe.exe under Wine
# against the test update server: the bytes a client hands to the socket before the server reads
# them, then a POST of SIZE_MB (default 4) that the server reads at each RATE_KB (default 512 256
# 128 64 32 KB/s) with the service's own limits. WINEPREFIX defaults to a prefix of the probe's
# own, so that ending a wineserver that still serves it disturbs no test run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../scripts/common.sh"
. "$here/session.sh"
say_why_on_stop
build=$(cd "${1:?usage: slow_request_probe.sh BUILD_DIR [SIZE_MB [RATE_KB...]]}" && pwd)
size=${2:-4}
shift $(( $# > 1 ? 2 : 1 ))
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(512 256 128 64 32)
state=$build/probe-server
serve_for_wine "$state"
wine "$build/tests/serverlink/slow_request_probe.exe" "$(winepath -w "$state")" "$PORT" "$size" "${rates[@]}" \
  >"$state/probe.out" 2>&1 || true
iconv -f CP1251 -t UTF-8 "$state/probe.out"
