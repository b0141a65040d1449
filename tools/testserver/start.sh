#!/usr/bin/env bash
# start.sh STATE [testserver.py options...]
# Starts the test update server in the background with its state in STATE (a fresh repository,
# requests.log, control.json) and returns once its port is in STATE/port. A server still running
# from an earlier run on the same STATE is stopped first.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state=${1:?usage: start.sh STATE [options]}
shift
mkdir -p "$state"
bash "$here/stop.sh" "$state"
rm -rf "$state/repo" "$state/port" "$state/pid" "$state/control.json"

# Output to a file and no inherited descriptors: ctest waits for whatever holds its pipes.
setsid /usr/bin/python3 "$here/testserver.py" --state "$state" "$@" \
  >"$state/server.log" 2>&1 </dev/null &
pid=$!
for _ in $(seq 1 200); do
  if [ -s "$state/port" ]; then
    echo "test server $pid on port $(cut -d' ' -f1 "$state/port")"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
echo "test server did not start:" >&2
cat "$state/server.log" >&2
kill "$pid" 2>/dev/null || true
exit 1
