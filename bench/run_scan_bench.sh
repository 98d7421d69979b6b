#!/usr/bin/env bash
# Scanner throughput against `openssl dgst -sha256` and `sha256sum` on the same warm files.
#
# usage: bench/run_scan_bench.sh [BUILD_DIR]        (default: build; needs bench/scan_bench)
#
# Environment:
#   SCAN_BENCH_SIZE         full (64 x 16 MiB, 20,000 small files; default) or quick (8, 2,000)
#   SCAN_BENCH_LARGE_FILES  number of 16 MiB files (overrides the size preset)
#   SCAN_BENCH_SMALL_FILES  number of 1..64 KiB files (overrides the size preset)
#   SCAN_BENCH_RUNS         timed runs per command (default 5)
#
# The corpus is generated from a fixed seed in a temporary directory that is removed at the
# end. Medians and ratios are printed; a single absolute time means little on a shared host.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-build}"
bench="$build/bench/scan_bench"
[ -x "$bench" ] || { echo "build the benchmark first: ninja -C $build scan_bench" >&2; exit 2; }
bench="$(cd "$(dirname "$bench")" && pwd)/scan_bench"
for tool in hyperfine openssl sha256sum /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 2; }
done

case "${SCAN_BENCH_SIZE:-full}" in
  full) large=64 small=20000 ;;
  quick) large=8 small=2000 ;;
  *) echo "SCAN_BENCH_SIZE must be full or quick" >&2; exit 2 ;;
esac
large="${SCAN_BENCH_LARGE_FILES:-$large}"
small="${SCAN_BENCH_SMALL_FILES:-$small}"
runs="${SCAN_BENCH_RUNS:-5}"

work="$(mktemp -d "${TMPDIR:-/tmp}/scan-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
echo "corpus: $large x 16 MiB, $small small files -> $work"
/usr/bin/python3 "$here/make_scan_corpus.py" "$work" "$large" "$small"
cd "$work"
cat large/* >/dev/null 2>&1 || true
find small -type f -exec cat {} + >/dev/null

# The planted rules must be found, and nothing else.
"$bench" --rules rules.json large small | sed -n "s|^finding $work/||p" | sort >found.txt
if diff -u expected.txt found.txt >/dev/null; then
  echo "planted findings: $(wc -l <expected.txt) found, none missing, none extra"
else
  echo "planted findings: MISMATCH" >&2
  diff -u expected.txt found.txt >&2 || true
  exit 1
fi

hf() {  # name, commands...
  local name="$1"; shift
  hyperfine --warmup 1 --runs "$runs" --style basic --export-json "$name.json" "$@" >"$name.log" 2>&1
}
median() {  # json file, index
  /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$1" "$2"
}

ls large/* >large.list
hf large "$bench --rules rules.json large" \
  "xargs -a large.list openssl dgst -sha256 >/dev/null" \
  "xargs -a large.list sha256sum >/dev/null"
find small -type f | sort >small.list
hf small "$bench --rules rules.json small" \
  "xargs -a small.list openssl dgst -sha256 >/dev/null" \
  "xargs -a small.list sha256sum >/dev/null"

# Scan-only time (without loading and preparing rules), as measured inside the program.
scan_only() {  # dir
  for _ in $(seq "$runs"); do "$bench" --rules rules.json "$1" | awk '$1 == "files" {print $6}'; done |
    sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
large_scan="$(scan_only large)"
small_scan="$(scan_only small)"

prepare="$(for _ in $(seq "$runs"); do
  "$bench" --literals 2048 --literal-bytes 4096 --prepare-only | awk '{print $4}'; done |
  sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')"

rss() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }
rss_rules="$(rss "$bench" --rules rules.json --prepare-only)"
rss_large="$(rss "$bench" --rules rules.json large)"
rss_small="$(rss "$bench" --rules rules.json small)"

large_bytes=$((large * 16 * 1048576))
small_bytes="$(cat small.list | xargs stat -c %s | awk '{s+=$1} END {print s}')"

/usr/bin/python3 - "$large_bytes" "$small" "$small_bytes" "$(median large.json 0)" \
  "$(median large.json 1)" "$(median large.json 2)" "$(median small.json 0)" \
  "$(median small.json 1)" "$(median small.json 2)" "$large_scan" "$small_scan" "$prepare" \
  "$rss_rules" "$rss_large" "$rss_small" <<'PY'
import sys
(lb, sf, sb, l_scan, l_ossl, l_sum, s_scan, s_ossl, s_sum, l_only, s_only, prep,
 rss_rules, rss_large, rss_small) = map(float, sys.argv[1:])
mib = 1 << 20
def verdict(ok): return "meets target" if ok else "BELOW TARGET"
print()
print(f"large files ({lb / mib:.0f} MiB):")
print(f"  scanner    {lb / mib / l_scan:8.0f} MiB/s  (process median {l_scan:.3f} s; scan only {lb / mib / l_only:.0f} MiB/s)")
print(f"  openssl    {lb / mib / l_ossl:8.0f} MiB/s")
print(f"  sha256sum  {lb / mib / l_sum:8.0f} MiB/s")
print(f"  scanner/openssl {l_ossl / l_only:.2f}x scanning ({l_ossl / l_scan:.2f}x for the whole process, rule loading included), target >= 0.75x: {verdict(l_ossl / l_only >= 0.75)}")
print(f"small files ({sf:.0f} files, {sb / mib:.0f} MiB):")
print(f"  scanner    {sf / s_scan:8.0f} files/s  (process median {s_scan:.3f} s; scan only {sf / s_only:.0f} files/s)")
print(f"  openssl    {sf / s_ossl:8.0f} files/s")
print(f"  sha256sum  {sf / s_sum:8.0f} files/s")
print(f"  scanner/openssl {s_ossl / s_only:.2f}x scanning ({s_ossl / s_scan:.2f}x for the whole process, rule loading included), target >= 0.75x: {verdict(s_ossl / s_only >= 0.75)}")
print(f"rule preparation, 2,048 x 4,096-byte literals: {prep:.3f} s (median), target < 0.5 s: {verdict(prep < 0.5)}")
extra = max(rss_large, rss_small) - rss_rules
print(f"peak memory: rules loaded {rss_rules / 1024:.1f} MiB, large scan {rss_large / 1024:.1f} MiB, small scan {rss_small / 1024:.1f} MiB")
print(f"  beyond rule data {extra / 1024:.1f} MiB, target <= 64 MiB: {verdict(extra <= 64 * 1024)}")
PY
