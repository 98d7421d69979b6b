#!/usr/bin/env bash
# The scanner's benchmark: every figure as a ratio measured in one run, with its target, and a
# non-zero exit when a target is missed.
#
# usage: bench/run_bench.sh [BUILD_DIR]        (default: build; needs bench/scan_bench and the
#                                               programs pellor-tessel and pellor-tessel-feed)
#
# Figures (medians; throughput against `openssl dgst -sha256` over the same warm files, one
# process, so 1.0x is "as fast as hashing alone on one core"):
#   fixed cost   `check --json` of an empty directory with a feed at the format's limit (1,536
#                literals of 8..4,096 bytes, 512 digests) installed and without: processor time
#                (task-clock) of one against the other, and wall time; nothing compiled is kept
#                between runs, so every run prepares the rules
#   preparing    processor time to prepare the feed's rules after verification (sorting, the
#                literal search), in the driver
#   throughput   one core and all cores, on 64 files of 16 MiB and 20,000 files of 1..64 KiB,
#                with that feed, every planted finding checked exact first
#   crafted      files made to cost the literal search the most, against random bytes: processor
#                time of the scan (hashing and matching, every thread) over each crafted file
#                against random bytes of the same size, with the same rules
#   metadata     `quarantine list` and `status` over crafted quarantine metadata at the reader's
#                bound (bench/metadata_bench.sh): time and peak memory
#   peers        a signature scanner and a pattern-rule scanner (one thread) on the same rules,
#                and openssl in the same turns: the pattern-rule scanner's time over openssl's
#                is the most the ratio to ours can reach while ours hashes at openssl's speed
#   progress     instructions with a progress display reading the counters, against without
#   scale        1,000,000 small files: files/s and peak memory
#
# Environment: BENCH_SIZE (full, the default, or quick: 8 large and 2,000 small files),
# BENCH_RUNS (timed runs per command, default 5), BENCH_FIXED_RUNS (runs of the fixed cost,
# default 30), BENCH_SCALE_FILES (default 1000000; 0 skips), BENCH_PEERS (1, the default,
# installs the peers when missing, with bench/install_peers.sh, and runs them; 0 skips). The
# corpus is generated from fixed seeds in a temporary directory removed at the end. State the
# load average printed at the start and end with any figure you quote.
set -euo pipefail
export LC_ALL=C

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
bench="$build/bench/scan_bench"
engine="$build/pellor-tessel"
feed_tool="$build/pellor-tessel-feed"
for program in "$bench" "$engine" "$feed_tool"; do
  [ -x "$program" ] || { echo "build it first: ninja -C $build" >&2; exit 2; }
done
peers="${BENCH_PEERS:-1}"
[ "$peers" = 1 ] && "$here/install_peers.sh"
for tool in openssl perf valgrind /usr/bin/time /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 2; }
done

case "${BENCH_SIZE:-full}" in
  full) large=64 small=20000 ;;
  quick) large=8 small=2000 ;;
  *) echo "BENCH_SIZE must be full or quick" >&2; exit 2 ;;
esac
runs="${BENCH_RUNS:-5}"
fixed_runs="${BENCH_FIXED_RUNS:-30}"
scale="${BENCH_SCALE_FILES:-1000000}"

work="$(mktemp -d "${TMPDIR:-/tmp}/pt-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "load average at start: $load_before ($(nproc) cores); corpus in $work"
/usr/bin/python3 "$here/make_scan_corpus.py" "$work" "$large" "$small"
/usr/bin/python3 "$here/make_crafted_corpus.py" "$work/crafted-set" 16
mkdir empty
find large small -type f | sort >all.list
xargs -a all.list cat >/dev/null

# The benchmark rules as a signed feed in a state directory of its own, so the real program
# verifies and loads exactly these rules (plus the built-in ones).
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
"$engine" --state-dir "$state" update --file feed/feed.json >/dev/null
bare="$work/bare-state"
mkdir -p "$bare"

# Findings first: the planted ones, none missing and none extra, by the benchmark driver and
# by the real check command with the installed feed.
failed=0
check_found() {  # label, file of "path rule" lines
  if diff -u expected.txt "$2" >/dev/null; then
    echo "findings, $1: $(wc -l <"$2") planted, none missing, none extra"
  else
    echo "findings, $1: MISMATCH" >&2
    diff -u expected.txt "$2" >&2 || true
    exit 1
  fi
}
"$bench" --rules rules.json large small | sed -n "s|^finding $work/||p" |
  awk '{for (i = 2; i <= NF; i++) if ($i ~ /^bench:/) print $1, $i}' | sort >found.txt
check_found "scan_bench" found.txt
"$engine" --state-dir "$state" check --json large small >report.json || true
/usr/bin/python3 - report.json "$work" <<'PY' | sort >found.txt
import json, sys
doc = json.load(open(sys.argv[1]))
def findings(value):
    if isinstance(value, dict):
        if isinstance(value.get("findings"), list):
            return value["findings"]
        for v in value.values():
            found = findings(v)
            if found is not None:
                return found
    return None
for f in findings(doc) or []:
    for m in f["matches"]:
        if m["id"].startswith("bench:"):
            print(f["path"][len(sys.argv[2]) + 1:], m["id"])
PY
check_found "check command" found.txt

# Wall times: the commands of one figure are taken in turns (bench/alternate.py), medians kept.
timed() {  # name, commands...
  local name="$1"; shift
  /usr/bin/python3 "$here/alternate.py" "$runs" "$name" "$@"
}
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
figure() { echo "$1 $2" >>figures.txt; }  # name, value
: >figures.txt

# Fixed cost: processor time (perf's task-clock) and page faults of the program with the feed
# and without, then the wall time of each; every run prepares the rules.
/usr/bin/python3 "$here/alternate.py" --task-clock "$fixed_runs" fixed-cpu \
  "$engine --state-dir $state check --json $work/empty" "$engine --state-dir $bare check --json $work/empty"
/usr/bin/python3 "$here/alternate.py" "$fixed_runs" fixed \
  "$engine --state-dir $state check --json $work/empty" "$engine --state-dir $bare check --json $work/empty"

# Preparing the rules (processor time, in the driver), crafted inputs (processor time of the
# driver's scan, hashing and matching, on crafted bytes against random bytes of the same size,
# with the rules each was built against, taken in turns) and throughput on both corpora (one
# core, all cores; the rules are prepared in every run as the program prepares them).
figure prepare "$(for _ in $(seq "$runs"); do
  "$bench" --rules rules.json --prepare-only | awk '$1 == "rules" {print $4}'
done | median)"
scan_cpu() {  # rules, file: processor seconds of one single-threaded scan
  "$bench" --threads 1 --rules "$1" "$2" |
    awk '$1 == "files" {for (i = 1; i < NF; i++) if ($i == "cpu_seconds") print $(i + 1)}'
}
cut -f1 crafted-set/sets.tsv >crafted-sets.txt
while read -r set; do
  c=() r=()
  for _ in $(seq "$runs"); do
    c+=("$(scan_cpu "crafted-set/$set.json" "crafted-set/crafted/$set")")
    r+=("$(scan_cpu "crafted-set/$set.json" crafted-set/random/data)")
  done
  figure "crafted_$set" "$(printf '%s\n' "${c[@]}" | median)"
  figure "random_$set" "$(printf '%s\n' "${r[@]}" | median)"
done <crafted-sets.txt
for corpus in large small; do
  find "$corpus" -type f | sort >"$corpus.list"
  timed "$corpus" "$bench --threads 1 --rules rules.json $corpus" "$bench --rules rules.json $corpus" \
    "xargs -a $corpus.list openssl dgst -sha256"
done

# Progress display: instructions counted (steadier than time on a shared machine), by the
# hardware counter where the machine exposes it, else by cachegrind, on a tenth of the small
# files with the built-in rules only (so the count is nearly all scanning, the harder case).
instructions() {
  local n
  n="$(perf stat -x, -e instructions:u "$@" 2>&1 >/dev/null | awk -F, '/instructions/ {print $1}')"
  if ! [[ "$n" =~ ^[0-9]+$ ]]; then
    n="$(valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      awk '/I *refs:/ {gsub(",", "", $4); print $4}')"
  fi
  echo "$n"
}
i_plain="$(instructions "$bench" --threads 1 "$work"/small/d0[0-1]?)"
i_progress="$(instructions "$bench" --threads 1 --progress "$work"/small/d0[0-1]?)"

peer_large=0 peer_small=0 yara_large=0 yara_small=0
if [ "$peers" = 1 ]; then
  /usr/bin/python3 "$here/make_peer_rules.py" rules.json peer
  for corpus in large small; do
    clamscan --no-summary -i -d peer/db -r "$corpus" |
      sed -n 's/^\(.*\): \([A-Z][0-9]*\)\.UNOFFICIAL FOUND$/\2 \1/p' | sort >raw.txt || true
    join <(sort peer/names.tsv | tr '\t' ' ') raw.txt | awk '{print $3, $2}' | sort >"clam-$corpus.txt"
    yara -w -r -p 1 peer/bench.yar "$corpus" | sort >raw.txt
    join <(sort peer/names.tsv | tr '\t' ' ') raw.txt | awk '{print $3, $2}' | sort >"yara-$corpus.txt"
    for tool in clam yara; do
      if ! diff -u <(grep "^$corpus/" expected.txt) "$tool-$corpus.txt" >/dev/null; then
        echo "findings, $tool on $corpus: MISMATCH" >&2
        exit 1
      fi
    done
    timed "peers-$corpus" "$bench --threads 1 --rules rules.json $corpus" \
      "clamscan --no-summary -i -d peer/db -r $corpus || true" "yara -w -r -p 1 peer/bench.yar $corpus" \
      "xargs -a $corpus.list openssl dgst -sha256"
  done
fi

scale_rate=0 scale_rss=0
if [ "$scale" -gt 0 ]; then
  /usr/bin/python3 "$here/make_many_files.py" many "$scale"
  find many -type f -exec cat {} + >/dev/null
  /usr/bin/time -v "$bench" many >scale.out 2>scale.time
  scale_rate="$(awk '$1 == "throughput_mib_s" {print $4}' scale.out)"
  scale_files="$(awk '$1 == "files" {print $2}' scale.out)"
  scale_rss="$(awk -F': ' '/Maximum resident/ {print $2}' scale.time)"
  [ "$scale_files" = "$scale" ] || { echo "scale: $scale_files of $scale files hashed" >&2; exit 1; }
fi

# Crafted quarantine metadata at the reader's bound: its own table, read after the others.
metadata_status=0
"$here/metadata_bench.sh" "$engine" >metadata.txt || metadata_status=$?

load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "load average at start: $load_before, at end: $load_after ($(nproc) cores)"
figure i_plain "$i_plain"; figure i_progress "$i_progress"
figure scale_rate "$scale_rate"; figure scale_rss "$scale_rss"
status=0
/usr/bin/python3 - "$peers" "$scale" crafted-set/sets.tsv <<'PY' || status=$?
import json, sys
peers, scale = sys.argv[1] == "1", int(sys.argv[2])
crafted = [line.rstrip("\n").split("\t") for line in open(sys.argv[3])]
f = {k: float(v) for k, v in (line.split() for line in open("figures.txt"))}
missed = []
def medians(name):
    return [r["median"] for r in json.load(open(f"{name}.json"))["results"]]
def row(label, value, text, ok):
    print(f"  {label:62s} {text:>10s}  {'meets target' if ok else 'MISSED'}")
    if not ok:
        missed.append(label)
def info(label, text):
    print(f"  {label:62s} {text:>10s}")
print("figure" + " " * 62 + "measured  verdict")
cpu_feed, cpu_bare = json.load(open("fixed-cpu.json"))["results"]
ratio = cpu_feed["median"] / cpu_bare["median"]
row("fixed cost, task-clock with feed / without (<= 2.5x)", ratio, f"{ratio:.2f}x", ratio <= 2.5)
info("  task-clock with feed / without", f"{cpu_feed['median']:.1f} / {cpu_bare['median']:.1f} ms")
info("  page faults with feed / without", f"{cpu_feed['faults']:.0f} / {cpu_bare['faults']:.0f}")
with_feed, bare = medians("fixed")
row("fixed cost, wall with feed (<= 30 ms)", with_feed, f"{with_feed * 1000:.1f} ms", with_feed <= 0.030)
info("  wall without feed", f"{bare * 1000:.1f} ms")
prepare = f["prepare"]
row("preparing the feed's rules, processor time (<= 5 ms)", prepare, f"{prepare * 1000:.1f} ms", prepare <= 0.005)
for corpus in ("large", "small"):
    one, every, openssl = medians(corpus)
    row(f"one core, {corpus} files / openssl (>= 0.95x)", openssl / one, f"{openssl / one:.2f}x", openssl / one >= 0.95)
    need = 1.85 if corpus == "large" else 1.6
    row(f"all cores, {corpus} files / openssl (>= {need}x)", openssl / every, f"{openssl / every:.2f}x", openssl / every >= need)
for name, label in crafted:
    r = f[f"crafted_{name}"] / f[f"random_{name}"]
    row(f"crafted / random, processor time, {label} (<= 2x)", r, f"{r:.2f}x", r <= 2.0)
if peers:
    for corpus in ("large", "small"):
        ours, clam, yara, openssl = medians(f"peers-{corpus}")
        row(f"clamscan / ours, one core, {corpus} (>= 20x)", clam / ours, f"{clam / ours:.1f}x", clam / ours >= 20)
        row(f"yara -p 1 / ours, one core, {corpus} (>= 10x)", yara / ours, f"{yara / ours:.1f}x", yara / ours >= 10)
        info(f"  yara -p 1 / openssl, {corpus} (ceiling of the row above)", f"{yara / openssl:.1f}x")
cost = f["i_progress"] / f["i_plain"] - 1
row("progress display, extra instructions (< 1%)", cost, f"{cost * 100:+.2f}%", cost < 0.01)
if scale:
    rss = f["scale_rss"]
    row(f"scale, {scale:,} files, peak memory (<= 64 MiB)", rss, f"{rss / 1024:.1f} MiB", rss <= 64 * 1024)
    info("scale, files per second (all cores)", f"{f['scale_rate']:.0f}")
if missed:
    print("targets missed: " + "; ".join(missed))
    sys.exit(1)
print("every target above met")
PY
cat metadata.txt
[ "$metadata_status" = 0 ] || status=1
exit "$status"
