#!/usr/bin/env bash
# What a reconciliation of an unchanged tree costs a watch, against the baseline scan of the
# same run, with the verdicts of the session kept (the default) and with --full-reconcile.
#
# For each directory (default: /usr/share and /usr) a watch is started with
# --reconcile-seconds 0.1, so that reconciliations follow one another from the end of the
# baseline on. The CPU time of the process (user + system, from /proc) and the wall time are
# taken at the baseline's record and at each reconciliation's record:
#   baseline       from the start of the process to the end of the baseline (a full read);
#   reconcile      one reconciliation of the unchanged tree, the median of
#                  WATCH_RECONCILE_ROUNDS (default 3) with verdicts kept, the first with
#                  --full-reconcile;
#   ratio          reconcile CPU with verdicts kept / baseline CPU (target: at most 0.1);
#   rss            resident memory after the reconciliations; the difference between the two
#                  runs over the number of files is what the kept verdicts cost per file.
# The load average is printed before and after. The reports of the two runs' reconciliations
# are checked to be the same as their baselines' (findings and counters).
#
# Usage: bench/watch_reconcile.sh [path-to-pellor-tessel] [DIR...]
set -euo pipefail

BIN=${1:-build/pellor-tessel}
BIN=$(readlink -f "$BIN")
shift || true
DIRS=("$@")
[ ${#DIRS[@]} -gt 0 ] || DIRS=(/usr/share /usr)
ROUNDS=${WATCH_RECONCILE_ROUNDS:-3}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/watch-reconcile.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

echo "machine: $(nproc) cores; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for dir in "${DIRS[@]}"; do
  python3 - "$BIN" "$dir" "$WORK" "$ROUNDS" <<'PY'
import json, os, signal, statistics, subprocess, sys, time

binary, root, work, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
ticks = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def rss_kib(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def without_times(scan):
    return {k: v for k, v in scan.items() if k not in ("started_at", "completed_at")}


def run(full):
    state = os.path.join(work, f"state-{os.getpid()}-{int(full)}-{time.monotonic_ns()}")
    argv = [binary, "--state-dir", state, "watch", root, "--json-lines", "--no-progress",
            "--reconcile-seconds", "0.1", "--heartbeat-seconds", "3600"]
    if full:
        argv.append("--full-reconcile")
    started = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    marks = []  # (wall, cpu, record) at each pass's record
    wanted = 2 if full else rounds + 1
    try:
        for line in proc.stdout:
            record = json.loads(line)
            if record["event"] != "scan_completed":
                continue
            marks.append((time.monotonic(), cpu(proc.pid), record))
            if len(marks) == wanted:
                break
        rss = rss_kib(proc.pid)
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=600)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
    baseline_wall = marks[0][0] - started
    baseline_cpu = marks[0][1]
    passes = [(marks[i][0] - marks[i - 1][0], marks[i][1] - marks[i - 1][1])
              for i in range(1, len(marks))]
    for _, _, record in marks[1:]:
        assert record["triggers"] == ["periodic_reconciliation"], record["triggers"]
        assert without_times(record["scan"]) == without_times(marks[0][2]["scan"]), \
            "a reconciliation of the unchanged tree reported otherwise than its baseline"
    stats = marks[0][2]["scan"]["stats"]
    return {
        "files": stats["files_hashed"], "bytes": stats["bytes_hashed"],
        "baseline_wall": baseline_wall, "baseline_cpu": baseline_cpu,
        "reconcile_wall": statistics.median(w for w, _ in passes),
        "reconcile_cpu": statistics.median(c for _, c in passes),
        "rss_mib": rss / 1024,
    }


kept = run(full=False)
full = run(full=True)
ratio = kept["reconcile_cpu"] / kept["baseline_cpu"] if kept["baseline_cpu"] else float("nan")
per_file = (kept["rss_mib"] - full["rss_mib"]) * 1048576 / max(1, kept["files"])
print(f"{root}: {kept['files']} files, {kept['bytes'] / 1e9:.2f} GB hashed")
print(f"  baseline scan            cpu {kept['baseline_cpu']:7.2f} s  wall {kept['baseline_wall']:6.2f} s")
print(f"  reconcile, verdicts kept cpu {kept['reconcile_cpu']:7.2f} s  wall {kept['reconcile_wall']:6.2f} s"
      f"  (median of {rounds})")
print(f"  reconcile, full re-read  cpu {full['reconcile_cpu']:7.2f} s  wall {full['reconcile_wall']:6.2f} s"
      f"  (baseline of that run: cpu {full['baseline_cpu']:.2f} s)")
print(f"  ratio reconcile/baseline cpu {ratio:.3f}  (target <= 0.1: {'met' if ratio <= 0.1 else 'NOT met'})")
print(f"  rss after reconciling: verdicts kept {kept['rss_mib']:.1f} MiB, full re-read {full['rss_mib']:.1f} MiB"
      f" (about {per_file:.0f} bytes per file)")
PY
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
