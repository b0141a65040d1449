#!/usr/bin/env bash
# benchmark.sh BUILD_DIR [SIZE_MB...]: runs download_benchmark.exe under Wine against the test
# update server, once per size (default 256 and 1024), each in a process of its own so that every
# peak working set is its own; ROUNDS (default 7) rounds per size; TO_NUL=1 writes the downloads to
# the null device instead of files. Prints the time and the machine's load before and after each
# size. WINEPREFIX defaults to a prefix of the benchmark's own, so that ending a wineserver that
# still serves it disturbs no test run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../../scripts/common.sh"
. "$here/session.sh"
say_why_on_stop
build=$(cd "${1:?usage: benchmark.sh BUILD_DIR [SIZE_MB...]}" && pwd)
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(256 1024)
state=$build/benchmark-server
serve_for_wine "$state"
failed=()
for mb in "${sizes[@]}"; do
  load_line "before $mb MB"
  rc=0
  wine "$build/tests/serverlink/download_benchmark.exe" "$PORT" "$mb" "${ROUNDS:-7}" ${TO_NUL:+--nul} >"$state/bench.out" 2>&1 \
    || rc=$?
  cat "$state/bench.out"
  load_line "after $mb MB"
  [ "$rc" = 0 ] || failed+=("$mb MB (exit code $rc)")
done
if [ ${#failed[@]} -gt 0 ]; then
  log "download_benchmark.exe failed for ${failed[*]}: its output above says why"
  exit 1
fi
