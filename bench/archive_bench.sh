#!/usr/bin/env bash
# The archive benchmark: check --archives against clamscan on one corpus of zips and tarballs
# with the same rules (the two built-in test-file rules), and the cost of --archives on a tree
# that holds no archive.
#
#   bench/archive_bench.sh [BUILD_DIR]      (default build/; needs build/pellor-tessel)
#
# Environment: BENCH_RUNS (rounds per comparison, default 7), BENCH_WORK (a directory to keep
# the corpora in; default a temporary one, removed afterwards).
#
# Figures (printed, and kept in WORK/archive-figures.txt):
#   clamscan / ours            wall time on the archive corpus, ours with its default threads
#                              (target: at least 5x) and with --threads 1
#   archives / plain           wall time of check --archives over check on the tree without
#                              archives, default threads (target: at most 1.02) and one
#                              thread, and the processor time of the first two
# Both tools must flag the same containers, or the script fails. The load average is printed
# with the figures: the machine is shared, and the figures mean little under load.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
engine="$build/pellor-tessel"
runs="${BENCH_RUNS:-7}"
[ -x "$engine" ] || { echo "archive_bench: build the program first ($engine)" >&2; exit 2; }
"$here/install_peers.sh"
if [ -n "${BENCH_WORK:-}" ]; then
  work="$BENCH_WORK"
  mkdir -p "$work"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"
state="$work/state"
mkdir -p "$state"

# --- corpora -------------------------------------------------------------------------------
if [ ! -f corpora.done ]; then
  /usr/bin/python3 - <<'PY'
import io, os, random, tarfile, zipfile
rng = random.Random(20260101)
TEST = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
WORDS = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(3000)]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += rng.choice(WORDS) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:n])
def binary(n):
    return rng.randbytes(n)
def member(i):
    n = rng.choice([2_000, 20_000, 60_000, 150_000])
    return (f"dir{i % 4}/file{i}.{'txt' if i % 3 else 'bin'}", text(n) if i % 3 else binary(n))
def members(count, infected):
    ms = [member(i) for i in range(count)]
    if infected:
        ms.insert(rng.randrange(len(ms) + 1), ("payload/eicar.com", TEST))
    return ms
def zip_of(ms):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in ms:
            z.writestr(name, data)
    return out.getvalue()
def tgz_of(ms):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as t:
        for name, data in ms:
            info = tarfile.TarInfo(name); info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()
os.makedirs("archives", exist_ok=True)
for i in range(120):
    open(f"archives/a{i:03d}.zip", "wb").write(zip_of(members(24, i % 10 == 3)))
for i in range(80):
    open(f"archives/t{i:03d}.tar.gz", "wb").write(tgz_of(members(24, i % 10 == 7)))
for i in range(20):
    inner = tgz_of(members(12, i % 5 == 1))
    open(f"archives/n{i:03d}.zip", "wb").write(zip_of([("inner.tar.gz", inner)] + members(6, False)))
# The tree without archives: the same kind of content as plain files.
for d in range(160):
    os.makedirs(f"plain/d{d:03d}", exist_ok=True)
    for f in range(60):
        name, data = member(d * 60 + f)
        open(f"plain/d{d:03d}/{os.path.basename(name)}", "wb").write(data)
PY
  : >corpora.done
fi
echo "archive corpus: $(find archives -type f | wc -l) containers, $(du -sh archives | cut -f1);" \
  "plain tree: $(find plain -type f | wc -l) files, $(du -sh plain | cut -f1)"

# --- the same rules for clamscan ------------------------------------------------------------
/usr/bin/python3 - <<'PY'
import base64, json
TEST = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
json.dump({"rules": [
    {"id": "builtin:eicar-test-file", "kind": "literal", "value": base64.b64encode(TEST).decode()},
    {"id": "builtin:eicar-test-file-sha256", "kind": "sha256",
     "value": "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f"}]},
    open("rules.json", "w"))
PY
/usr/bin/python3 "$here/make_peer_rules.py" rules.json peer

# --- the same verdicts ----------------------------------------------------------------------
"$engine" --state-dir "$state" check --archives --json archives >ours.json || true
/usr/bin/python3 -c '
import json, sys
r = json.load(open("ours.json"))
assert not r["scan"]["issues"], r["scan"]["issues"]
print("\n".join(sorted({f["path"] for f in r["scan"]["findings"]})))' | sed "s|^$work/||" >ours.txt
clamscan --no-summary -i -d peer/db -r archives | sed -n 's/: .* FOUND$//p' | sort -u >clam.txt || true
if ! diff -q ours.txt clam.txt >/dev/null; then
  echo "archive_bench: the two tools flag different containers:" >&2
  diff ours.txt clam.txt >&2 || true
  exit 1
fi
echo "both flag the same $(wc -l <ours.txt) containers"

# --- timings --------------------------------------------------------------------------------
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$here/alternate.py" "$runs" archives \
  "$engine --state-dir $state check --archives --json archives" \
  "$engine --state-dir $state check --archives --threads 1 --json archives" \
  "clamscan --no-summary -i -d peer/db -r archives"
# Each pair in both orders (plain, archives, archives, plain): the place in a round has an
# effect of its own of a few percent at this scale.
plain="$engine --state-dir $state check --json plain"
with="$engine --state-dir $state check --archives --json plain"
plain1="$engine --state-dir $state check --threads 1 --json plain"
with1="$engine --state-dir $state check --archives --threads 1 --json plain"
/usr/bin/python3 "$here/alternate.py" "$((runs * 3))" overhead \
  "$plain" "$with" "$with" "$plain" "$plain1" "$with1" "$with1" "$plain1"
/usr/bin/python3 "$here/alternate.py" --task-clock "$((runs * 3))" overhead-cpu \
  "$engine --state-dir $state check --json plain" \
  "$engine --state-dir $state check --archives --json plain"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

/usr/bin/python3 - "$load_before" "$load_after" "$(nproc)" <<'PY' | tee archive-figures.txt
import json, sys
a = [r["median"] for r in json.load(open("archives.json"))["results"]]
o = [r["median"] for r in json.load(open("overhead.json"))["results"]]
print(f"load average before {sys.argv[1]}, after {sys.argv[2]}; {sys.argv[3]} cores")
print(f"archives: ours {a[0]:.3f} s, ours one thread {a[1]:.3f} s, clamscan {a[2]:.3f} s")
print(f"clamscan / ours (>= 5x): {a[2] / a[0]:.1f}x; one thread: {a[2] / a[1]:.1f}x")
p, w = (o[0] + o[3]) / 2, (o[1] + o[2]) / 2
p1, w1 = (o[4] + o[7]) / 2, (o[5] + o[6]) / 2
print(f"no archives: plain {p:.4f} s, --archives {w:.4f} s; archives / plain (<= 1.02): {w / p:.3f}")
print(f"no archives, one thread: plain {p1:.4f} s, --archives {w1:.4f} s; archives / plain: {w1 / p1:.3f}")
c = [r["median"] for r in json.load(open("overhead-cpu.json"))["results"]]
print(f"no archives, processor time: plain {c[0]:.1f} ms, --archives {c[1]:.1f} ms; archives / plain: {c[1] / c[0]:.3f}")
PY
