#!/usr/bin/env bash
# benchmark.sh BUILD_DIR [SIZE_MB...]: runs download_benchmark.exe under Wine against the test
# update server, once per size (default 256 and 1024), each in a process of its own so that every
# peak working set is its own; ROUNDS (default 7) rounds per size; TO_NUL=1 writes the downloads to
# the null device instead of files. Uses WINEPREFIX as given (or the project's default one).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../scripts/common.sh"
build=$(cd "${1:?usage: benchmark.sh BUILD_DIR [SIZE_MB...]}" && pwd)
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 1024)
wine_env
state=$build/benchmark-server
cleanup() {
  bash "$here/stop.sh" "$state"
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}
trap cleanup EXIT
bash "$here/start.sh" "$state" --idle-timeout 600 >/dev/null
port=$(cut -d' ' -f1 "$state/port")
wineserver -p
wine cmd /c exit >/dev/null 2>&1 || true
for mb in "${sizes[@]}"; do
  wine "$build/tests/serverlink/download_benchmark.exe" "$port" "$mb" "${ROUNDS:-7}" ${TO_NUL:+--nul} >"$state/bench.out" 2>&1 || true
  cat "$state/bench.out"
done
