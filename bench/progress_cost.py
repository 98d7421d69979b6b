#!/usr/bin/python3
"""Throughput cost of the progress line: the real check command on the scanner benchmark corpus
with standard error on a pseudo-terminal, alternately drawing the progress line and with
--no-progress, so load that comes and goes on a shared machine hits both alike. Prints the
medians of wall time and of the program's CPU time (user + system) and their ratios.

usage: bench/progress_cost.py [BUILD_DIR]       (default: build)

Environment: PROGRESS_BENCH_LARGE_FILES (16 MiB files, default 16), PROGRESS_BENCH_SMALL_FILES
(1..64 KiB files, default 10000), PROGRESS_BENCH_PAIRS (alternating pairs of runs, default 21).
"""
import os
import pathlib
import pty
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent


def run(program, state, corpus, extra):
    """One check with standard error on a fresh pseudo-terminal; (wall seconds, CPU seconds)."""
    controller, terminal = pty.openpty()
    start = time.monotonic()
    process = subprocess.Popen([str(program), "--state-dir", str(state), "check", str(corpus), *extra],
                               stdout=subprocess.DEVNULL, stderr=terminal, stdin=subprocess.DEVNULL)
    os.close(terminal)
    while True:
        try:
            if not os.read(controller, 65536):
                break
        except OSError:
            break
    _, _, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    os.close(controller)
    return wall, usage.ru_utime + usage.ru_stime


def main() -> int:
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    program = build / "pellor-tessel"
    if not program.is_file():
        print(f"build the program first: ninja -C {build} pellor-tessel", file=sys.stderr)
        return 2
    large = os.environ.get("PROGRESS_BENCH_LARGE_FILES", "16")
    small = os.environ.get("PROGRESS_BENCH_SMALL_FILES", "10000")
    pairs = int(os.environ.get("PROGRESS_BENCH_PAIRS", "21"))
    work = pathlib.Path(tempfile.mkdtemp(prefix="progress-bench."))
    try:
        subprocess.run([sys.executable, str(HERE / "make_scan_corpus.py"), str(work), large, small], check=True,
                       stdout=subprocess.DEVNULL)
        for corpus in ("large", "small"):
            variants = {"progress": [], "no-progress": []}
            run(program, work / "state", work / corpus, ["--no-progress"])  # warm the page cache
            for i in range(pairs):
                order = ["progress", "no-progress"] if i % 2 == 0 else ["no-progress", "progress"]
                for name in order:
                    extra = [] if name == "progress" else ["--no-progress"]
                    variants[name].append(run(program, work / "state", work / corpus, extra))
            wall = {k: statistics.median(w for w, _ in v) for k, v in variants.items()}
            cpu = {k: statistics.median(c for _, c in v) for k, v in variants.items()}
            print(f"{corpus:5}: wall median {wall['progress']:.3f} s with the progress line, "
                  f"{wall['no-progress']:.3f} s without ({100 * (wall['progress'] / wall['no-progress'] - 1):+.1f}%); "
                  f"CPU median {cpu['progress']:.3f} s against {cpu['no-progress']:.3f} s "
                  f"({100 * (cpu['progress'] / cpu['no-progress'] - 1):+.1f}%)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
