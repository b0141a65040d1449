#!/usr/bin/env bash
# Makes the benchmark inputs with the packet tool and runs packets_bench under Wine.
#   tools/bench/run_bench.sh [SIZE_MB...]        (default: 64 512; ROUNDS=N rounds, default 5)
# BUILD_DIR (default build) must hold a finished build; BENCH_DIR (default /tmp/orvan-bench)
# receives the inputs (about 3.5 times the largest size per size). WINEPREFIX defaults to a
# prefix of the benchmark's own, so that ending its wineserver disturbs no test run. Prints the
# time and the machine's load before and after the measurement.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
say_why_on_stop
BUILD_DIR=${BUILD_DIR:-$ORVAN_ROOT/build}
BENCH_DIR=${BENCH_DIR:-/tmp/orvan-bench}
sizes=("$@"); [ ${#sizes[@]} -gt 0 ] || sizes=(64 512)
tool=(/usr/bin/python3 "$ORVAN_ROOT/tools/packettool/packettool.py")
key=$ORVAN_ROOT/tests/fixtures/keys/test_private_key.pem

mkdir -p "$BENCH_DIR"
cp "$ORVAN_ROOT/tests/fixtures/keys/rsa_public_key" "$BENCH_DIR/"
for n in "${sizes[@]}"; do
  [ -f "$BENCH_DIR/$n.delta" ] && continue
  log "making the $n MB inputs"
  "${tool[@]}" installer --out "$BENCH_DIR/$n.old.msi" --size $((n << 20)) --seed "$n"
  # Two installers that share most bytes: a few hundred edit sites.
  "${tool[@]}" installer --base "$BENCH_DIR/$n.old.msi" --out "$BENCH_DIR/$n.new.msi" --seed $((n + 1))
  "${tool[@]}" msiz --in "$BENCH_DIR/$n.new.msi" --out "$BENCH_DIR/$n.new.msiz"
  "${tool[@]}" delta --key "$key" --old "$BENCH_DIR/$n.old.msi" --new "$BENCH_DIR/$n.new.msi" \
    --out "$BENCH_DIR/$n.delta" --full-name "bench-2-from-1" --src-package "bench-1" >&2
done

export WINEPREFIX=${WINEPREFIX:-$ORVAN_CACHE/wineprefix-bench}
ensure_wineprefix
trap end_own_wine_session EXIT
start_wine_session end
folder=$(winepath -w "$BENCH_DIR")
load_line before
rc=0
wine "$BUILD_DIR/tools/bench/packets_bench.exe" "$folder" "${sizes[@]}" "ROUNDS=${ROUNDS:-5}" >"$BENCH_DIR/result.txt" \
  2>&1 || rc=$?
cat "$BENCH_DIR/result.txt"
load_line after
if [ "$rc" != 0 ]; then
  log "packets_bench.exe failed with exit code $rc: its output above says why"
  exit 1
fi
