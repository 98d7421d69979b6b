#!/usr/bin/env bash
# Peak resident memory of a foreground watch over a large tree, for each observer backend, next
# to a one-off check of the same tree.
#
# A tree of WATCH_MEMORY_ENTRIES entries (default 1000000: empty files, 1000 per directory, so
# about 1000 directories besides) is generated once. For each backend the watch runs with the
# default intervals; once its baseline scan has finished it is left for
# WATCH_MEMORY_SETTLE_SECONDS (default 30) so that the polling observer compares several complete
# listings of the tree, and then the peak resident set (VmHWM) is read before it is stopped.
# A check of the same tree gives the scanner's own peak for comparison.
#
# Usage: bench/watch_polling_memory.sh [path-to-pellor-tessel]   (default: build/pellor-tessel)
# Environment: WATCH_MEMORY_ENTRIES, WATCH_MEMORY_SETTLE_SECONDS, WATCH_MEMORY_BACKENDS
#              ("polling native"), WATCH_MEMORY_TREE (keep the tree there between runs).
set -euo pipefail

BIN=${1:-build/pellor-tessel}
BIN=$(readlink -f "$BIN")
ENTRIES=${WATCH_MEMORY_ENTRIES:-1000000}
SETTLE=${WATCH_MEMORY_SETTLE_SECONDS:-30}
BACKENDS=${WATCH_MEMORY_BACKENDS:-"polling native"}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/watch-memory.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TREE=${WATCH_MEMORY_TREE:-$WORK/tree}

if [ ! -f "$TREE/.complete-$ENTRIES" ]; then
  echo "corpus: $ENTRIES empty files in $TREE"
  /usr/bin/python3 - "$TREE" "$ENTRIES" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, f"d{i // 1000:04d}")
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    os.close(os.open(os.path.join(d, f"entry-{i:07d}.dat"), os.O_CREAT | os.O_WRONLY, 0o644))
open(os.path.join(root, f".complete-{count}"), "w").close()
PY
fi

peak_mib() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

for backend in $BACKENDS; do
  state="$WORK/state-$backend"
  out="$WORK/records-$backend.ndjson"
  "$BIN" --state-dir "$state" watch "$TREE" --backend "$backend" --json-lines >"$out" 2>"$WORK/err-$backend" &
  pid=$!
  until grep -q '"initial_baseline"' "$out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { cat "$WORK/err-$backend"; exit 1; }
    sleep 0.5
  done
  sleep "$SETTLE"
  kill -0 "$pid" 2>/dev/null || { echo "backend=$backend: the watch ended early"; cat "$WORK/err-$backend"; exit 1; }
  peak=$(peak_mib "$pid")
  kill -INT "$pid"
  wait "$pid" || true
  echo "backend=$backend entries=$ENTRIES peak_rss=${peak}MiB"
done

/usr/bin/time -f "%M" -o "$WORK/check-peak" "$BIN" --state-dir "$WORK/state-check" check "$TREE" --json >/dev/null || true
echo "check entries=$ENTRIES peak_rss=$(awk '{printf "%.1f", $1 / 1024}' "$WORK/check-peak")MiB"
