#!/usr/bin/env bash
# stop.sh STATE: stops the test update server whose pid is in STATE/pid (TERM, then KILL).
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
state=${1:?usage: stop.sh STATE}
[ -f "$state/pid" ] || exit 0
pid=$(cat "$state/pid")
# A stale pid file must not make us kill an unrelated process that got the same number.
if ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "testserver.py"; then
  rm -f "$state/pid" "$state/port"
  exit 0
fi
stop_pid "$pid" 5
rm -f "$state/pid" "$state/port"
exit 0
