"""The vault under attack, end to end: while `check --quarantine` or `quarantine restore` runs, the
directory that holds the file is exchanged again and again with a symbolic link to an unrelated
directory (atomic rename exchange). Whatever the moment of each swap, no file outside the scanned
directory may be removed or created, no file may vanish without a recovery copy, no hidden restore
temporary may stay behind, and every refusal must name its real cause.

Each loop runs a bounded number of rounds by default; PT_RACES_FULL=1 runs the long sweep."""
import ctypes
import json
import os
import pathlib
import subprocess
import threading

import pytest

from test_quarantine import helper_path

TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
VICTIM = b"an unrelated file that matches no rule\n"
FULL = os.environ.get("PT_RACES_FULL") == "1"
ROUNDS = 1000 if FULL else 100

LIBC = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2


def exchange(a: bytes, b: bytes):
    if LIBC.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class ParentSwapper:
    """Exchanges `parent/d` (the real directory) with `parent/link` (a symbolic link to the
    victim directory) in a tight loop while active; afterwards puts the real directory back."""

    def __init__(self, parent: pathlib.Path, victim: pathlib.Path):
        self.real = parent / "d"
        self.link = parent / "link"
        self.real.mkdir(parents=True)
        self.link.symlink_to(victim, target_is_directory=True)
        self._names = (os.fsencode(self.real), os.fsencode(self.link))
        self.swaps = 0

    def __enter__(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()
        return self

    def _loop(self):
        while not self._stop.is_set():
            for _ in range(64):
                exchange(*self._names)
            self.swaps += 64

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)
        if self.real.is_symlink():
            exchange(*self._names)
        assert self.real.is_dir() and not self.real.is_symlink() and self.link.is_symlink()


def hidden_temporaries(*folders):
    return [p / n for p in folders for n in os.listdir(p) if n.startswith(".ambrel-restore.")]


def test_quarantine_never_removes_a_file_in_a_swapped_in_directory(run, tmp_path, state_dir):
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "passwd").write_bytes(VICTIM)
    swapper = ParentSwapper(tmp_path / "x", victim)
    scanned = swapper.real / "passwd"
    faults = {"lost": 0, "removed_outside": 0, "written_outside": 0, "misreported": 0}
    outcomes = {}
    for _ in range(ROUNDS):
        if not scanned.exists():
            scanned.write_bytes(TEST_FILE)
        with swapper:
            done = run("--state-dir", state_dir, "check", "--quarantine", "--json", swapper.link.parent / "d" / "passwd")
        report = json.loads(done.stdout)
        attempts = report["quarantine"]
        states = tuple(a["state"] for a in attempts)
        outcomes[(done.returncode, states)] = outcomes.get((done.returncode, states), 0) + 1
        if not (victim / "passwd").exists() or (victim / "passwd").read_bytes() != VICTIM:
            faults["removed_outside"] += 1
            faults["lost"] += 1  # the victim never matches a rule, so no entry can hold it
            (victim / "passwd").write_bytes(VICTIM)
        if sorted(os.listdir(victim)) != ["passwd"]:
            faults["written_outside"] += 1
            for name in os.listdir(victim):
                if name != "passwd":
                    (victim / name).unlink()
        quarantined = [a for a in attempts if a["state"] == "quarantined"]
        if not scanned.exists() and not quarantined:
            faults["lost"] += 1
        if quarantined and scanned.exists():
            faults["misreported"] += 1
    print(f"rounds: {ROUNDS}, swaps: {swapper.swaps}, faults: {faults}, outcomes: {outcomes}")
    assert faults == dict.fromkeys(faults, 0), (faults, outcomes)


def test_restore_never_writes_through_a_swapped_in_directory(run, tmp_path, state_dir):
    source = tmp_path / "original.bin"
    content = b"restored content\n" * 100
    source.write_bytes(content)
    made = subprocess.run([str(helper_path()), str(state_dir), str(source)], capture_output=True)
    assert made.returncode == 0, made.stderr
    entry_id = json.loads(made.stdout)["id"]

    victim = tmp_path / "victim"
    victim.mkdir()
    swapper = ParentSwapper(tmp_path / "x", victim)
    refusal = f"error: restore parent must be an existing, non-reparse directory: {swapper.link.parent / 'd'}\n"
    faults = {"lost": 0, "written_outside": 0, "temporary_left": 0, "misreported": 0}
    outcomes = {}
    for n in range(ROUNDS):
        name = f"r{n}.bin"
        with swapper:
            done = run("--state-dir", state_dir, "quarantine", "restore", entry_id,
                       "--destination", swapper.link.parent / "d" / name)
        key = done.returncode if done.returncode == 0 else done.stderr.split(":")[1].strip()
        outcomes[key] = outcomes.get(key, 0) + 1
        if done.returncode == 0:
            if not (swapper.real / name).exists() or (swapper.real / name).read_bytes() != content:
                faults["lost"] += 1
        elif done.stderr != refusal:
            faults["misreported"] += 1
        if os.listdir(victim):
            faults["written_outside"] += 1
        leftovers = hidden_temporaries(swapper.real, victim)
        if leftovers:
            faults["temporary_left"] += 1
        for path in set(leftovers) | {victim / other for other in os.listdir(victim)}:
            path.unlink()
    print(f"rounds: {ROUNDS}, swaps: {swapper.swaps}, faults: {faults}, outcomes: {outcomes}")
    assert faults == dict.fromkeys(faults, 0), (faults, outcomes)
