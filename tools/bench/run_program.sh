#!/usr/bin/env bash
# run_program.sh BUILD_DIR PROGRAM [ARGS...]: runs one benchmark program of a finished build under
# Wine with the tests' environment, from the build folder: engine_bench, pipeline_bench,
# ui_html_bench (PROGRAM relative to BUILD_DIR, e.g. tests/engine/engine_bench.exe). The engine's
# programs find their fixtures in the "fixtures" folder beside them; a program that draws gets an
# Xvfb of its own when DISPLAY is unset. Prints the time and the machine's load before and after.
# WINEPREFIX defaults to the benchmarks' own prefix, whose session the run starts and ends.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
say_why_on_stop
build=$(cd "${1:?usage: run_program.sh BUILD_DIR PROGRAM [ARGS...]}" && pwd)
program=${2:?usage: run_program.sh BUILD_DIR PROGRAM [ARGS...]}
shift 2
[ -f "$build/$program" ] || { log "no $build/$program: build it first (pipeline_bench: cmake --build BUILD_DIR --target pipeline_bench)"; exit 1; }
export WINEPREFIX=${WINEPREFIX:-$ORVAN_CACHE/wineprefix-bench}
ensure_wineprefix
export ORVAN_FIXTURES=$ORVAN_ROOT/tests/fixtures ORVAN_SOURCE_DIR=$ORVAN_ROOT ORVAN_BINARY_DIR=$build
export ORVAN_ENGINE_FIXTURES=$build/$(dirname "$program")/fixtures

end_own_session_and_display_on_exit
[ -n "${DISPLAY:-}" ] || start_own_display
start_wine_session end

cd "$build"
out=$(mktemp)
load_line before
rc=0
# Into a file, not a pipe: a server the program starts would hold a pipe open.
wine "$program" "$@" >"$out" 2>&1 || rc=$?
cat "$out"
rm -f "$out"
load_line after
if [ "$rc" != 0 ]; then
  log "$program failed with exit code $rc: its output above says why"
  exit 1
fi
