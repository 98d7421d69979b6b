#!/usr/bin/env bash
# Throughput cost of the progress line: the real check command on the scanner benchmark corpus,
# standard error on a pseudo-terminal in both runs, once drawing the progress line and once with
# --no-progress. Prints the medians and their ratio.
#
# usage: bench/progress_cost.sh [BUILD_DIR]        (default: build)
#
# Environment:
#   PROGRESS_BENCH_LARGE_FILES  number of 16 MiB files (default 16)
#   PROGRESS_BENCH_SMALL_FILES  number of 1..64 KiB files (default 10000)
#   PROGRESS_BENCH_RUNS         timed runs per variant (default 9)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
program="$build/pellor-tessel"
[ -x "$program" ] || { echo "build the program first: ninja -C $build pellor-tessel" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "missing hyperfine (scripts/install-deps)" >&2; exit 2; }
large="${PROGRESS_BENCH_LARGE_FILES:-16}"
small="${PROGRESS_BENCH_SMALL_FILES:-10000}"
runs="${PROGRESS_BENCH_RUNS:-9}"

work="$(mktemp -d "${TMPDIR:-/tmp}/progress-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$here/make_scan_corpus.py" "$work" "$large" "$small" >/dev/null
cat "$work"/large/* >/dev/null
find "$work/small" -type f -exec cat {} + >/dev/null

for corpus in large small; do
  base="$here/tty_run.py $program --state-dir $work/state check $work/$corpus"
  hyperfine --warmup 1 --runs "$runs" --style basic -i --export-json "$work/$corpus.json" \
    -n progress "$base" -n no-progress "$base --no-progress" >"$work/$corpus.log" 2>&1
  /usr/bin/python3 - "$work/$corpus.json" "$corpus" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
with_line, without = results["progress"], results["no-progress"]
print(f"{sys.argv[2]:5}: median {with_line:.3f} s with the progress line, {without:.3f} s without; "
      f"cost {100 * (with_line / without - 1):+.2f}%")
PY
done
