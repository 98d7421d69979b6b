#!/usr/bin/env bash
# The scanner (one worker and one per core) against other tools on the same warm corpus and
# equivalent rules: a signature scanner with body and SHA-256 hash signatures, a pattern-rule
# scanner (hex strings and the hash module; one thread and its default), and plain SHA-256 with
# `openssl dgst -sha256` and `sha256sum` (one process, and two processes on halves of the list).
#
# usage: bench/run_peer_bench.sh [BUILD_DIR]        (default: build; needs bench/scan_bench)
#
# Environment: SCAN_BENCH_SIZE (full | quick, default quick), SCAN_BENCH_LARGE_FILES,
# SCAN_BENCH_SMALL_FILES, SCAN_BENCH_RUNS (default 3), as for run_scan_bench.sh.
#
# clamscan and yara are benchmark-only tools: they are installed here (apt-get) when missing,
# not by scripts/install-deps. Every rule-based tool must report exactly the planted matches
# before it is timed. Medians and the load average are printed; on a shared host the ratios,
# measured in one run, mean more than absolute times.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-build}"
bench="$build/bench/scan_bench"
[ -x "$bench" ] || { echo "build the benchmark first: ninja -C $build scan_bench" >&2; exit 2; }
bench="$(cd "$(dirname "$bench")" && pwd)/scan_bench"
engine="$(cd "$build" && pwd)/pellor-tessel"
feed_tool="$(cd "$build" && pwd)/pellor-tessel-feed"
[ -x "$engine" ] && [ -x "$feed_tool" ] ||
  { echo "build the program first: ninja -C $build pellor-tessel pellor-tessel-feed" >&2; exit 2; }
if ! command -v clamscan >/dev/null || ! command -v yara >/dev/null; then
  apt-get install -y clamav yara >/dev/null
fi
for tool in hyperfine openssl sha256sum clamscan yara /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

case "${SCAN_BENCH_SIZE:-quick}" in
  full) large=64 small=20000 ;;
  quick) large=8 small=2000 ;;
  *) echo "SCAN_BENCH_SIZE must be full or quick" >&2; exit 2 ;;
esac
large="${SCAN_BENCH_LARGE_FILES:-$large}"
small="${SCAN_BENCH_SMALL_FILES:-$small}"
runs="${SCAN_BENCH_RUNS:-3}"

work="$(mktemp -d "${TMPDIR:-/tmp}/peer-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
echo "corpus: $large x 16 MiB, $small small files -> $work"
/usr/bin/python3 "$here/make_scan_corpus.py" "$work" "$large" "$small"
/usr/bin/python3 "$here/make_peer_rules.py" "$work/rules.json" "$work/peer"
cd "$work"
cat large/* >/dev/null
find small -type f -exec cat {} + >/dev/null

# The benchmark rules as a signed feed, installed in a state directory of its own, so the real
# check command scans with exactly these rules (plus the built-in ones).
state="$work/state"
mkdir -p "$state" feed
"$feed_tool" keygen --key-id bench-key --private-key feed/key.pem >feed/key.json
"$feed_tool" keyring add --keyring "$state/trusted_keys.json" --record feed/key.json >/dev/null
/usr/bin/python3 - rules.json feed/payload.json <<'PY'
import datetime, json, sys
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")
rules = json.load(open(sys.argv[1]))["rules"]
json.dump({"schema": "pellor.tessel.rules.v1", "sequence": 1,
           "generated_at": stamp(now - datetime.timedelta(minutes=1)),
           "expires_at": stamp(now + datetime.timedelta(days=30)), "rules": rules},
          open(sys.argv[2], "w"))
PY
"$feed_tool" sign --payload feed/payload.json --private-key feed/key.pem --key-id bench-key \
  --out feed/feed.json >/dev/null
"$engine" --state-dir "$state" update --file feed/feed.json

# Each tool's findings as sorted "path rule_id" lines, compared with the planted ones.
check() {  # name, corpus, file of findings
  if diff -u <(grep "^$2/" expected.txt) "$3" >/dev/null; then
    echo "  $1 on $2: $(wc -l <"$3") planted findings, none missing, none extra"
  else
    echo "  $1 on $2: MISMATCH" >&2
    diff -u <(grep "^$2/" expected.txt) "$3" >&2 || true
    exit 1
  fi
}
echo "checking findings:"
for corpus in large small; do
  "$bench" --rules rules.json "$corpus" | sed -n "s|^finding $work/||p" |
    awk '{for (i = 2; i <= NF; i++) if ($i ~ /^bench:/) print $1, $i}' | sort >found.txt
  check scanner "$corpus" found.txt
  "$engine" --state-dir "$state" check --json "$corpus" >report.json || true
  /usr/bin/python3 - report.json "$work" <<'PY' | sort >found.txt
import json, sys
def findings(value):
    if isinstance(value, dict):
        if isinstance(value.get("findings"), list):
            return value["findings"]
        for v in value.values():
            found = findings(v)
            if found is not None:
                return found
    return None
for f in findings(json.load(open(sys.argv[1]))) or []:
    for m in f["matches"]:
        if m["id"].startswith("bench:"):
            print(f["path"][len(sys.argv[2]) + 1:], m["id"])
PY
  check "check command" "$corpus" found.txt
  clamscan --no-summary -i -d peer/db -r "$corpus" | sed -n 's/^\(.*\): \([A-Z][0-9]*\)\.UNOFFICIAL FOUND$/\2 \1/p' |
    sort >raw.txt || true
  join <(sort peer/names.tsv | tr '\t' ' ') raw.txt | awk '{print $3, $2}' | sort >found.txt
  check clamscan "$corpus" found.txt
  yara -w -r -p 1 peer/bench.yar "$corpus" | sort >raw.txt
  join <(sort peer/names.tsv | tr '\t' ' ') raw.txt | awk '{print $3, $2}' | sort >found.txt
  check "yara -p 1" "$corpus" found.txt
done

hf() {  # name, commands...
  local name="$1"; shift
  hyperfine --warmup 1 --runs "$runs" --style basic --export-json "$name.json" "$@" >"$name.log" 2>&1
}
median() {  # json file, index
  /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$1" "$2"
}

names=("scanner (one per core)" "scanner (1 thread)" "check command" "openssl x1" "openssl x2" "sha256sum x1"
       "sha256sum x2" "clamscan" "yara -p 1" "yara (default threads)")
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for corpus in large small; do
  find "$corpus" -type f | sort >"$corpus.list"
  split -n l/2 "$corpus.list" "$corpus.half."
  hf "$corpus" \
    "$bench --rules rules.json $corpus" \
    "$bench --threads 1 --rules rules.json $corpus" \
    "$engine --state-dir $state check $corpus >/dev/null || true" \
    "xargs -a $corpus.list openssl dgst -sha256 >/dev/null" \
    "xargs -a $corpus.half.aa openssl dgst -sha256 >/dev/null & xargs -a $corpus.half.ab openssl dgst -sha256 >/dev/null; wait" \
    "xargs -a $corpus.list sha256sum >/dev/null" \
    "xargs -a $corpus.half.aa sha256sum >/dev/null & xargs -a $corpus.half.ab sha256sum >/dev/null; wait" \
    "clamscan --no-summary -i -d peer/db -r $corpus >/dev/null || true" \
    "yara -w -r -p 1 peer/bench.yar $corpus >/dev/null" \
    "yara -w -r peer/bench.yar $corpus >/dev/null"
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

rss() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }
rss_rules="$(rss "$bench" --rules rules.json --prepare-only)"
rss_large="$(rss "$bench" --rules rules.json large)"
rss_small="$(rss "$bench" --rules rules.json small)"
large_bytes="$(xargs -a large.list stat -c %s | awk '{s+=$1} END {print s}')"
small_count="$(wc -l <small.list)"

echo "load average before: $load_before, after: $load_after ($(nproc) cores)"
/usr/bin/python3 - "$large_bytes" "$small_count" "$rss_rules" "$rss_large" "$rss_small" \
  "${names[@]}" <<'PY'
import json, sys
large_bytes, small_count = float(sys.argv[1]), float(sys.argv[2])
rss_rules, rss_large, rss_small = map(float, sys.argv[3:6])
names = sys.argv[6:]
mib = 1 << 20
def medians(corpus):
    return [r["median"] for r in json.load(open(f"{corpus}.json"))["results"]]
def verdict(ok): return "meets target" if ok else "BELOW TARGET"
for corpus, unit, amount in (("large", "MiB/s", large_bytes / mib), ("small", "files/s", small_count)):
    m = medians(corpus)
    m = m[:2] + m[3:] + [m[2]]  # the check command's time last
    names_ = names[:2] + names[3:] + [names[2]]
    print(f"{corpus} files (median of runs):")
    for name, t in zip(names_, m):
        print(f"  {name:24s} {t:8.3f} s  {amount / t:9.0f} {unit}")
    scanner, openssl1, clam, yara1 = m[0], m[2], m[6], m[7]
    need = 1.4 if corpus == "large" else 1.5
    print(f"  scanner / openssl x1: {openssl1 / scanner:.2f}x, target >= {need}x: {verdict(openssl1 / scanner >= need)}")
    print(f"  scanner / openssl x2: {m[3] / scanner:.2f}x (both cores hashing only)")
    print(f"  scanner vs clamscan: {clam / scanner:.1f}x faster, target >= 10x: {verdict(clam / scanner >= 10)}")
    print(f"  scanner vs yara -p 1: {yara1 / scanner:.1f}x faster, target >= 10x: {verdict(yara1 / scanner >= 10)}")
    print(f"  scanner vs yara default: {m[8] / scanner:.1f}x faster")
    print(f"  one per core vs 1 thread: {m[1] / scanner:.2f}x")
    print(f"  check command (whole process, feed verified and loaded): / openssl x1 {openssl1 / m[9]:.2f}x,"
          f" vs clamscan {clam / m[9]:.1f}x, vs yara -p 1 {yara1 / m[9]:.1f}x")
extra = max(rss_large, rss_small) - rss_rules
print(f"peak memory: rules loaded {rss_rules / 1024:.1f} MiB, large scan {rss_large / 1024:.1f} MiB, small scan {rss_small / 1024:.1f} MiB")
print(f"  beyond rule data {extra / 1024:.1f} MiB, target < 64 MiB: {verdict(extra < 64 * 1024)}")
PY
