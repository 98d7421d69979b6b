#!/usr/bin/python3
"""Times commands taken in turns, so that a change in the machine's load reaches every command
alike instead of whichever ran while it lasted.

usage: alternate.py [--task-clock] RUNS NAME COMMAND...

Runs each command once to warm up, then RUNS rounds of every command in order, and writes
NAME.json: {"results": [{"command": ..., "median": ..., "times": [...]}, ...]} in the order
given. Medians are wall seconds of the shell command; with --task-clock, each command is split
into words and run under `perf stat`, and the medians are its processor time in milliseconds
(task-clock), with "faults" the median page faults. A command that fails ends the script with
its exit status.
"""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time


def wall(command: str) -> dict:
    start = time.perf_counter()
    result = subprocess.run(command, shell=True, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if result.returncode not in (0, 1):  # 1: a rule matched, which the corpora make happen
        sys.exit(f"alternate.py: exit status {result.returncode}: {command}")
    return {"time": elapsed}


def task_clock(command: str) -> dict:
    with tempfile.NamedTemporaryFile("r", suffix=".perf") as out:
        result = subprocess.run(["perf", "stat", "-x,", "-o", out.name, "-e", "task-clock,page-faults",
                                 "--", *shlex.split(command)], stdout=subprocess.DEVNULL)
        if result.returncode not in (0, 1):
            sys.exit(f"alternate.py: exit status {result.returncode}: {command}")
        fields = {}
        for line in out.read().splitlines():
            parts = line.split(",")
            if len(parts) > 2 and parts[2] in ("task-clock", "page-faults"):
                fields[parts[2]] = float(parts[0])
    return {"time": fields["task-clock"], "faults": fields["page-faults"]}


def main() -> None:
    args = sys.argv[1:]
    measure = wall
    if args[0] == "--task-clock":
        measure, args = task_clock, args[1:]
    runs, name, commands = int(args[0]), args[1], args[2:]
    for command in commands:
        measure(command)
    samples = [[] for _ in commands]
    for _ in range(runs):
        for k, command in enumerate(commands):
            samples[k].append(measure(command))
    results = []
    for command, taken in zip(commands, samples):
        result = {"command": command, "times": [s["time"] for s in taken]}
        result["median"] = statistics.median(result["times"])
        if "faults" in taken[0]:
            result["faults"] = statistics.median(s["faults"] for s in taken)
        results.append(result)
    with open(f"{name}.json", "w") as out:
        json.dump({"results": results}, out, indent=1)


if __name__ == "__main__":
    main()
