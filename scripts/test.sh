#!/usr/bin/env bash
# Sets the machine up (packages, locale, dependency cache, Wine prefix), builds everything for
# Windows and runs every test under Wine through ctest. Extra arguments go to ctest (-R NAME ...).
# BUILD_DIR and WINEPREFIX may be set to keep separate trees or prefixes.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
without_address_randomisation "${BASH_SOURCE[0]}" "$@"
say_why_on_stop

BUILD_DIR=${BUILD_DIR:-$ORVAN_ROOT/build}
# One wineserver and one X server for the whole run; both, and everything started under them,
# end with the run, also on failure or Ctrl-C, and so does the run's hold on its build folder,
# taken first of all. A wineserver that another run keeps in the same prefix is waited for, never
# ended: the run stops and names it when it stays.
end_own_session_and_display_on_exit
hold_build_dir "$BUILD_DIR"
setup_all
build_tree "$BUILD_DIR"
start_own_display

start_wine_session wait

cd "$BUILD_DIR"
ctest --output-on-failure --timeout 900 -j "${CTEST_JOBS:-1}" "$@"
