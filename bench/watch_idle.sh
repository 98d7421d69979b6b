#!/usr/bin/env bash
# Idle cost and change latency of a foreground watch, for both observer backends.
#
# A quiet tree of WATCH_BENCH_FILES files (default 100000, 1000 per directory) is watched with
# the default intervals. After the baseline scan has finished, the watch is left alone for
# WATCH_BENCH_IDLE_SECONDS (default 50, so the first periodic reconciliation at 60 s after the
# start stays outside the window): CPU% over the window and the peak resident memory of the
# process are reported. Then WATCH_BENCH_CHANGES files (default 5) are written one at a time and
# the time from the write to the scan_completed record for that file is measured; with the
# default 0.75 s debounce the target is the debounce plus about 100 ms.
#
# Usage: bench/watch_idle.sh [path-to-pellor-tessel]   (default: build/pellor-tessel)
set -euo pipefail

BIN=${1:-build/pellor-tessel}
BIN=$(readlink -f "$BIN")
FILES=${WATCH_BENCH_FILES:-100000}
IDLE=${WATCH_BENCH_IDLE_SECONDS:-50}
CHANGES=${WATCH_BENCH_CHANGES:-5}
BACKENDS=${WATCH_BENCH_BACKENDS:-"native polling"}
TICKS=$(getconf CLK_TCK)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/watch-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

echo "corpus: $FILES files in $WORK/tree"
python3 - "$WORK/tree" "$FILES" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, f"d{i // 1000:04d}")
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:06d}.txt"), "wb") as f:
        f.write(b"quiet file %d\n" % i)
PY

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

for backend in $BACKENDS; do
  state="$WORK/state-$backend"
  out="$WORK/records-$backend.ndjson"
  "$BIN" --state-dir "$state" watch "$WORK/tree" --backend "$backend" --json-lines >"$out" 2>"$WORK/err-$backend" &
  pid=$!
  until grep -q '"initial_baseline"' "$out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { cat "$WORK/err-$backend"; exit 1; }
    sleep 0.2
  done
  active=$(grep -o '"backend_active": "[a-z]*"' "$out" | head -1 | cut -d'"' -f4)

  t0=$(date +%s.%N); c0=$(cpu_ticks "$pid")
  sleep "$IDLE"
  t1=$(date +%s.%N); c1=$(cpu_ticks "$pid")
  cpu=$(echo "$c0 $c1 $t0 $t1 $TICKS" | awk '{printf "%.2f", 100 * ($2 - $1) / $5 / ($4 - $3)}')

  latencies=$(python3 - "$out" "$WORK/tree" "$CHANGES" <<'PY'
import json, os, sys, time
out, tree, changes = sys.argv[1], sys.argv[2], int(sys.argv[3])
handle = open(out)
handle.seek(0, os.SEEK_END)
results = []
for n in range(changes):
    target = os.path.join(tree, f"d0000/changed-{n}.txt")
    start = time.monotonic()
    with open(target, "wb") as f:
        f.write(b"changed\n")
    seen = None
    deadline = start + 30
    while seen is None and time.monotonic() < deadline:
        line = handle.readline()
        if not line:
            time.sleep(0.002)
            continue
        record = json.loads(line)
        if record.get("event") == "scan_completed" and record["scan"]["roots"] == [target]:
            seen = time.monotonic()
    results.append((seen - start) * 1000 if seen else float("nan"))
    time.sleep(1.5)
results.sort()
print(" ".join(f"{r:.0f}" for r in results), f"median={results[len(results) // 2]:.0f}")
PY
)
  peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill -INT "$pid"
  wait "$pid" || true
  echo "backend=$backend (active $active) idle_window=${IDLE}s cpu=${cpu}% peak_rss=$((peak_kib / 1024))MiB change_latency_ms: $latencies"
done
