"""Crash consistency: real runs of `check --quarantine`, `quarantine restore` and `update --file`
are killed (SIGKILL) or given a failing system call at chosen points with strace's syscall
tampering, and the state they leave is checked:

- every quarantined source still exists unchanged or is recoverable from a committed entry that
  restores to its exact bytes;
- a restore never replaces an existing file and leaves either no target or a complete one;
- `status` reports the old valid feed, the new valid feed, or "invalid" with a reason, and the
  next `update` repairs it;
- no JSON file the program keeps is ever torn; leftover temporary names are hidden (leading dot)
  and ignored by the next run.

The same sweep also makes the call fail (EIO, ENOSPC) instead: the command must end with a status,
not a crash, and the same invariants hold. Targeted cases check that specific failing calls are
reported as the specified failures. The default run tampers with a few dozen points;
PT_CRASH_DRILL_FULL=1 tampers with every traced call that touches the test's files (a long local
run)."""
import dataclasses
import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import feedutil

pytestmark = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is needed")

FULL = os.environ.get("PT_CRASH_DRILL_FULL") == "1"
DEFAULT_POINTS = 10  # kills per scenario; a third as many for each injected error

TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

# The calls by which the program changes the file system, and those that lead up to changes.
TRACED = ["rename", "renameat", "renameat2", "unlink", "unlinkat", "link", "linkat", "write",
          "fsync", "fdatasync", "mkdir", "mkdirat", "openat", "chmod", "fchmod", "fchmodat", "utimensat",
          "flock", "ftruncate"]
CALL_LINE = re.compile(r"^(?:\[pid\s+(\d+)\]\s+|(\d+)\s+)?([a-z0-9_]+)\((.*)$")


@dataclasses.dataclass
class Call:
    name: str
    ordinal: int  # 1-based among this thread's calls of this name, as strace's when= counts them
    args: str


def _strace_prefix(*extra):
    return ["strace", "-f", "-qq", *extra, "--"]


# LeakSanitizer cannot run under ptrace; sanitizer builds keep their other checks under strace.
TRACED_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))}


def run_traced(run, args, prefix):
    return run(*args, prefix=prefix, extra_env=TRACED_ENV)


def trace_calls(run, args, workdir: pathlib.Path):
    """Runs the command once under strace and returns its traced calls in order."""
    log = workdir / "strace.log"
    result = run_traced(run, args, _strace_prefix("-y", "-s", "0", "-o", str(log), "-e",
                                                  "trace=" + ",".join(TRACED)))
    counts = {}
    calls = []
    for line in log.read_text(errors="replace").splitlines():
        match = CALL_LINE.match(line)
        if not match or "resumed>" in line:
            continue
        # strace counts injections per call name and per thread: the feed signature is checked
        # on a second thread (whose library may open its configuration), so a count over all
        # threads would point past the call meant.
        tracee, name = match.group(1) or match.group(2), match.group(3)
        counts[tracee, name] = counts.get((tracee, name), 0) + 1
        calls.append(Call(name, counts[tracee, name], match.group(4)))
    log.unlink()
    return result, calls


def interesting(calls, root: pathlib.Path):
    """Calls that touch the test's own files (not libraries, not the terminal)."""
    marker = str(root)
    return [c for c in calls if marker in c.args]


def _spread(points, limit):
    if len(points) <= limit:
        return points
    step = len(points) / limit
    return [points[int(i * step)] for i in range(limit)]


def pick(points, limit):
    """All points in a full drill. Otherwise an even spread of at most limit of them, two thirds
    taken from the calls that change the file system (renames, links, removals, directory
    creation, syncs) and the rest from the writes and opens around them."""
    if FULL:
        return points
    changing = [c for c in points if c.name not in ("write", "openat")]
    chosen = _spread(changing, max(1, limit * 2 // 3))
    chosen += _spread([c for c in points if c not in chosen], limit - len(chosen))
    order = {id(c): i for i, c in enumerate(points)}
    return sorted(chosen, key=lambda c: order[id(c)])


def tampered(call: Call, action: str):
    return _strace_prefix("-o", "/dev/null", "-e", f"trace={call.name}",
                          "-e", f"inject={call.name}:{action}:when={call.ordinal}")


def json_files_are_whole(top: pathlib.Path):
    """Every JSON file under top parses; returns the hidden leftovers (names with a leading dot)."""
    leftovers = []
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            if name.startswith(".") and not name.endswith(".lock"):
                leftovers.append(pathlib.Path(dirpath, name))
        for name in filenames:
            if name.endswith(".json") and not name.startswith("."):
                path = pathlib.Path(dirpath, name)
                json.loads(path.read_bytes().decode("utf-8"))
    return leftovers


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------------------------------------
# Scenario: check --quarantine with a report file.

class QuarantineScenario:
    # The large one is read and encrypted in several chunks.
    VICTIMS = {"eicar.com": TEST_FILE, "sub/wrapped.txt": b"prefix " + TEST_FILE + b" suffix\n",
               "sub/large.bin": TEST_FILE + bytes(3 * 1024 * 1024)}
    OLD_REPORT = b'{\n  "old": true\n}\n'

    def __init__(self, run, base: pathlib.Path):
        self.run = run
        self.base = base
        self.state = base / "state"
        self.tree = base / "tree"
        self.report = base / "report.json"
        (self.tree / "sub").mkdir(parents=True)
        (self.tree / "clean.txt").write_bytes(b"nothing to see\n")
        for name, data in self.VICTIMS.items():
            (self.tree / name).write_bytes(data)
        self.report.write_bytes(self.OLD_REPORT)

    def args(self, *extra):
        # One scanning thread: a sanitizer runtime makes writes of its own from whichever thread
        # meets a new type first, and the faults are aimed at the nth call of a kind.
        return ["--state-dir", self.state, "check", self.tree, "--quarantine", "--report", self.report,
                "--threads", "1", *extra]

    def listing(self):
        result = self.run("--state-dir", self.state, "quarantine", "list", "--json")
        assert result.returncode in (0, 2), result.stderr
        return json.loads(result.stdout)

    def check_invariants(self, label):
        leftovers = json_files_are_whole(self.base)
        report = self.report.read_bytes()
        assert report == self.OLD_REPORT or json.loads(report)["schema"].startswith("pellor.tessel."), label
        listing = self.listing()
        assert listing["errors"] == [], (label, listing["errors"])
        by_path = {}
        for entry in listing["entries"]:
            by_path.setdefault(entry["original_path"], []).append(entry)
        # Every committed entry restores to exactly the bytes it was made from.
        restored = self.base / f"restored-{len(list(self.base.glob('restored-*')))}"
        restored.mkdir()
        for index, entry in enumerate(listing["entries"]):
            target = restored / f"r{index}"
            result = self.run("--state-dir", self.state, "quarantine", "restore", entry["id"],
                              "--destination", target)
            assert result.returncode == 0, (label, result.stderr)
            assert sha256(target.read_bytes()) == entry["sha256"], label
        for name, data in self.VICTIMS.items():
            victim = self.tree / name
            if victim.exists():
                assert victim.read_bytes() == data, (label, name)
            else:
                entries = by_path.get(str(victim), [])
                assert any(e["sha256"] == sha256(data) for e in entries), (label, name, "lost")
        # Hidden leftovers are ignored: a new run finishes the work and lists no stray names.
        again = self.run(*self.args("--json"))
        assert again.returncode in (0, 1), (label, again.stderr)
        assert not any((self.tree / n).exists() for n in self.VICTIMS), label
        listing = self.listing()
        assert listing["errors"] == [] and not any(e["id"].startswith(".") for e in listing["entries"]), label
        status = self.run("--state-dir", self.state, "status", "--json")
        assert status.returncode in (0, 2), (label, status.stderr)
        assert json.loads(status.stdout)["last_scan"]
        return leftovers


# ---------------------------------------------------------------------------------------------
# Scenario: quarantine restore of a committed entry.

class RestoreScenario:
    def __init__(self, run, base: pathlib.Path, template: pathlib.Path, entry_id: str):
        self.run = run
        self.base = base
        self.state = base / "state"
        shutil.copytree(template, self.state, symlinks=True)
        self.entry_id = entry_id
        self.out = base / "out"
        self.out.mkdir()
        self.target = self.out / "restored.com"
        self.metadata_path = self.state / "quarantine" / "entries" / entry_id / "metadata.json"
        self.metadata_before = json.loads(self.metadata_path.read_bytes())

    def args(self, target=None):
        return ["--state-dir", self.state, "quarantine", "restore", self.entry_id,
                "--destination", target or self.target]

    def check_invariants(self, label):
        leftovers = json_files_are_whole(self.base)
        visible = sorted(p.name for p in self.out.iterdir() if not p.name.startswith("."))
        assert visible in ([], ["restored.com"]), (label, visible)
        if self.target.exists():
            assert self.target.read_bytes() == TEST_FILE, (label, "torn restore")
        metadata = json.loads(self.metadata_path.read_bytes())
        if metadata["state"] == "restored":
            assert self.target.exists(), label
            assert len(metadata["restore_history"]) == len(self.metadata_before["restore_history"]) + 1
        else:
            assert metadata == self.metadata_before, label
        listing = json.loads(self.run("--state-dir", self.state, "quarantine", "list", "--json").stdout)
        assert listing["errors"] == [], (label, listing["errors"])
        if self.target.exists():
            again = self.run(*self.args())
            assert again.returncode == 2 and "restore destination already exists: " in again.stderr, label
        second = self.out / "second.com"
        again = self.run(*self.args(second))
        assert again.returncode == 0, (label, again.stderr)
        assert second.read_bytes() == TEST_FILE, label
        # Whatever decrypted bytes the tampered restore left under a name, the next one removed.
        assert not [p for p in self.out.iterdir() if p.name.startswith(".ambrel-restore.")], label
        return leftovers


# ---------------------------------------------------------------------------------------------
# Scenario: update --file from feed sequence 1 to sequence 2.

class UpdateScenario:
    def __init__(self, run, base: pathlib.Path, template: pathlib.Path, feeds: pathlib.Path):
        self.run = run
        self.base = base
        self.state = base / "state"
        shutil.copytree(template, self.state, symlinks=True)
        self.keyring = feeds / "keyring.json"
        self.new_feed = feeds / "feed-2.json"

    def args(self):
        return ["--state-dir", self.state, "--keyring", self.keyring, "update", "--file", self.new_feed]

    def status(self):
        result = self.run("--state-dir", self.state, "--keyring", self.keyring, "status", "--json")
        assert result.returncode in (0, 2), result.stderr
        return json.loads(result.stdout)["feed"]

    def check_invariants(self, label):
        leftovers = json_files_are_whole(self.base)
        feed = self.status()
        if feed["state"] == "valid":
            assert feed["sequence"] in (1, 2), label
        else:
            assert feed["state"] == "invalid" and feed["error"], (label, feed)
        again = self.run(*self.args())
        assert again.returncode == 0, (label, again.stderr)
        feed = self.status()
        assert feed["state"] == "valid" and feed["sequence"] == 2, (label, feed)
        return leftovers


# ---------------------------------------------------------------------------------------------
# Fixtures that build the starting states once per test.

@pytest.fixture
def feeds(tmp_path):
    key = feedutil.new_key()
    directory = tmp_path / "feeds"
    directory.mkdir()
    feedutil.write_json(directory / "keyring.json", feedutil.keyring(feedutil.key_record("drill-key", key)))
    for sequence in (1, 2):
        body = feedutil.payload(sequence=sequence, rules=[feedutil.rule(f"drill:rule-{sequence}")])
        feedutil.write_json(directory / f"feed-{sequence}.json", feedutil.envelope(key, "drill-key", body))
    return directory


@pytest.fixture
def update_template(run, tmp_path, feeds):
    state = tmp_path / "update-template"
    result = run("--state-dir", state, "--keyring", feeds / "keyring.json", "update", "--file", feeds / "feed-1.json")
    assert result.returncode == 0, result.stderr
    return state


@pytest.fixture
def restore_template(run, tmp_path):
    base = tmp_path / "restore-template"
    scenario = QuarantineScenario(run, base)
    for name in ("wrapped.txt", "large.bin"):
        (scenario.tree / "sub" / name).unlink()
    result = run(*scenario.args("--json"))
    assert result.returncode == 1, result.stderr
    (entry,) = json.loads(result.stdout)["quarantine"]
    return scenario.state, entry["id"]


def drill(run, tmp_path, make, action, limit=DEFAULT_POINTS):
    """Traces one clean run, then tampers with a fresh copy of the scenario at each chosen point
    (a kill, or a failing call) and checks the invariants. Returns (runs, killed, leftovers)."""
    probe = make(tmp_path / "probe")
    _, calls = trace_calls(run, probe.args(), tmp_path)
    candidates = interesting(calls, tmp_path)
    points = pick(candidates, limit)
    assert points, "the traced run touched none of the test's files"
    killed = leftovers = 0
    for index, call in enumerate(points):
        scenario = make(tmp_path / f"run-{index}")
        result = run_traced(run, scenario.args(), tampered(call, action))
        label = f"{action} at {call.name} #{call.ordinal} ({call.args[:160]})"
        if action.startswith("signal="):
            killed += result.returncode in (-9, 137)
        else:
            # A failing call ends the command with a status, never with a crash.
            assert 0 <= result.returncode <= 2, (label, result.returncode, result.stderr)
        leftovers += len(scenario.check_invariants(label))
        shutil.rmtree(scenario.base)
    print(f"crash drill ({action}): {len(candidates)} candidate points, {len(points)} runs, "
          f"{killed} killed, {leftovers} hidden leftovers, invariants held")
    return len(points), killed, leftovers


ACTIONS = ["signal=SIGKILL", "error=EIO", "error=ENOSPC"]


@pytest.mark.parametrize("action", ACTIONS)
def test_check_quarantine_drill(run, tmp_path, action):
    limit = DEFAULT_POINTS if action == "signal=SIGKILL" else DEFAULT_POINTS // 3
    runs, killed, _ = drill(run, tmp_path, lambda base: QuarantineScenario(run, base), action, limit)
    assert killed == (runs if action == "signal=SIGKILL" else 0)


@pytest.mark.parametrize("action", ACTIONS)
def test_restore_drill(run, tmp_path, restore_template, action):
    state, entry_id = restore_template
    limit = DEFAULT_POINTS if action == "signal=SIGKILL" else DEFAULT_POINTS // 3
    runs, killed, _ = drill(run, tmp_path, lambda base: RestoreScenario(run, base, state, entry_id), action, limit)
    assert killed == (runs if action == "signal=SIGKILL" else 0)


@pytest.mark.parametrize("action", ACTIONS)
def test_update_drill(run, tmp_path, feeds, update_template, action):
    limit = DEFAULT_POINTS if action == "signal=SIGKILL" else DEFAULT_POINTS // 3
    runs, killed, _ = drill(run, tmp_path, lambda base: UpdateScenario(run, base, update_template, feeds), action, limit)
    assert killed == (runs if action == "signal=SIGKILL" else 0)


# ---------------------------------------------------------------------------------------------
# Failing system calls: the reported failure is the specified one and nothing is lost.

def _find(calls, names, needle, nth=0):
    needles = needle if isinstance(needle, tuple) else (needle,)
    found = [c for c in calls if c.name in names and any(n in c.args for n in needles)]
    assert len(found) > nth, f"no {names} call on {needle}"
    return found[nth]


WRITE = ("write",)
UNLINK = ("unlink", "unlinkat")
RENAME = ("rename", "renameat", "renameat2")
LINK = ("link", "linkat")
FSYNC = ("fsync", "fdatasync")
# What a restore writes before the target's name exists: a file without a name (strace shows
# it as deleted) where the file system offers one, else the hidden temporary.
RESTORE_OUTPUT = (">(deleted)", " (deleted)>", ".ambrel-restore.")


def test_check_quarantine_failing_calls(run, tmp_path):
    cases = [
        # Writing the encrypted copy fails: that finding's quarantine failed, in the system's
        # words; the source stays, no entry (not even a hidden one) is left, and the report and
        # the summary are written as for any failed quarantine.
        (WRITE, "content.amv2", "error=ENOSPC", "encrypt"),
        (FSYNC, "content.amv2", "error=EIO", "encrypt"),
        # Removing the source fails after the commit: a partial outcome with a restorable copy.
        (UNLINK, "eicar.com", "error=EIO", "partial"),
        # The last-scan summary cannot be replaced: the issue stands last, the outcome is incomplete.
        (RENAME, "last-scan.json", "error=EIO", "summary"),
    ]
    for index, (names, needle, action, kind) in enumerate(cases):
        probe = QuarantineScenario(run, tmp_path / f"probe-{index}")
        for name in ("wrapped.txt", "large.bin"):
            (probe.tree / "sub" / name).unlink()
        _, calls = trace_calls(run, probe.args("--json"), tmp_path)
        call = _find(calls, names, needle)
        scenario = QuarantineScenario(run, tmp_path / f"case-{index}")
        for name in ("wrapped.txt", "large.bin"):
            (scenario.tree / "sub" / name).unlink()
        result = run_traced(run, scenario.args("--json"), tampered(call, action))
        label = f"{action} at {call.name} on {needle}"
        assert result.returncode == 2, (label, result.stdout, result.stderr)
        victim = scenario.tree / "eicar.com"
        entries_dir = scenario.state / "quarantine" / "entries"
        names_left = sorted(p.name for p in entries_dir.iterdir()) if entries_dir.exists() else []
        if kind == "encrypt":
            report = json.loads(result.stdout)
            errno_text = "No space left on device" if "ENOSPC" in action else "Input/output error"
            (attempt,) = report["quarantine"]
            assert report["outcome"] == "incomplete", label
            assert json.loads(scenario.report.read_bytes()) == report, label
            summary = json.loads((scenario.state / "status" / "last-scan.json").read_bytes())
            assert (summary["outcome"], summary["findings"]) == ("incomplete", 1), label
            # strace counts calls per thread, so the failing call can land on a neighbouring write
            # (the entry's next metadata, written before the source is touched): the source then
            # stays with a recovery copy.
            assert victim.read_bytes() == TEST_FILE, label
            assert attempt["state"] in ("failed", "copy_only") and errno_text in attempt["error"], (label, attempt)
            if attempt["state"] == "failed":
                assert attempt["path"] == str(victim) and names_left == [], (label, names_left)
                assert [i["code"] for i in report["scan"]["issues"]] == ["quarantine_failed"], label
            else:
                assert names_left == [attempt["id"]], (label, names_left)
        elif kind == "partial":
            (attempt,) = json.loads(result.stdout)["quarantine"]
            assert attempt["state"] == "copy_only", label
            assert attempt["error"].startswith(
                "authenticated recovery copy created, but original could not be removed: "), label
            assert victim.read_bytes() == TEST_FILE, label
            assert names_left == [attempt["id"]], label
            listing = scenario.listing()
            assert [e["state"] for e in listing["entries"]] == ["copy_only"], label
        else:
            report = json.loads(result.stdout)
            assert report["scan"]["issues"][-1]["code"] == "status_summary_failed", label
            assert report["outcome"] == "incomplete", label
            assert not (scenario.state / "status" / "last-scan.json").exists(), label
            assert not victim.exists() and len(names_left) == 1, label
        leftovers = json_files_are_whole(scenario.base)
        assert leftovers == [], (label, leftovers)


def test_restore_failing_calls(run, tmp_path, restore_template):
    state, entry_id = restore_template
    cases = [
        (WRITE, RESTORE_OUTPUT, "error=ENOSPC", "cannot decrypt quarantine content: "),
        (FSYNC, RESTORE_OUTPUT, "error=EIO", None),
        # A file system without hard links answers EPERM; any other failure names itself.
        (LINK, "restored.com", "error=EPERM",
         "filesystem does not support the required no-overwrite restore operation"),
        (LINK, "restored.com", "error=EIO", "cannot create restore destination: "),
        (LINK, "restored.com", "error=EEXIST", "restore destination appeared during restore: "),
    ]
    for index, (names, needle, action, message) in enumerate(cases):
        probe = RestoreScenario(run, tmp_path / f"probe-{index}", state, entry_id)
        _, calls = trace_calls(run, probe.args(), tmp_path)
        call = _find(calls, names, needle)
        scenario = RestoreScenario(run, tmp_path / f"case-{index}", state, entry_id)
        result = run_traced(run, scenario.args(), tampered(call, action))
        label = f"{action} at {call.name} on {needle}"
        assert result.returncode == 2, (label, result.stderr)
        if message:
            assert f"error: {message}" in result.stderr, (label, result.stderr)
        else:
            assert result.stderr.startswith("unexpected failure: "), (label, result.stderr)
        assert list(scenario.out.iterdir()) == [], label
        assert json.loads(scenario.metadata_path.read_bytes()) == scenario.metadata_before, label

    # The file is published, then its record cannot be put in place: the command says that it
    # restored the file and what it could not record; the entry is unchanged and restores again.
    for index, action in enumerate(("error=ENOSPC", "error=EIO")):
        probe = RestoreScenario(run, tmp_path / f"probe-late-{index}", state, entry_id)
        _, calls = trace_calls(run, probe.args(), tmp_path)
        call = _find(calls, RENAME, "metadata.json")
        scenario = RestoreScenario(run, tmp_path / f"late-{index}", state, entry_id)
        result = run_traced(run, scenario.args(), tampered(call, action))
        label = f"{action} at {call.name} on metadata.json"
        assert (result.returncode, result.stdout) == (2, ""), (label, result.stderr)
        assert result.stderr.startswith(
            f"error: quarantine entry {entry_id} was restored to {scenario.target}, but the restore "
            "could not be recorded in the entry: "), (label, result.stderr)
        assert scenario.target.read_bytes() == TEST_FILE, label
        assert json.loads(scenario.metadata_path.read_bytes()) == scenario.metadata_before, label
        assert json_files_are_whole(scenario.state / "quarantine" / "entries") == [], label
        scenario.target.unlink()
        scenario.check_invariants(label)

    # A file standing at the target is never replaced, whatever happens to the calls.
    scenario = RestoreScenario(run, tmp_path / "occupied", state, entry_id)
    scenario.target.write_bytes(b"keep me")
    result = run(*scenario.args())
    assert result.returncode == 2 and "restore destination already exists: " in result.stderr
    assert scenario.target.read_bytes() == b"keep me"


def test_update_failing_calls(run, tmp_path, feeds, update_template):
    cases = [
        # The new document cannot be written: nothing changes, the old feed stays valid.
        (WRITE, "current.json", "error=ENOSPC", 1),
        # The document is replaced but the state is not: reported invalid until the next update.
        (RENAME, "state.json", "error=EIO", None),
        (FSYNC, "state.json", "error=EIO", None),
    ]
    for index, (names, needle, action, sequence_after) in enumerate(cases):
        probe = UpdateScenario(run, tmp_path / f"probe-{index}", update_template, feeds)
        _, calls = trace_calls(run, probe.args(), tmp_path)
        call = _find(calls, names, needle)
        scenario = UpdateScenario(run, tmp_path / f"case-{index}", update_template, feeds)
        result = run_traced(run, scenario.args(), tampered(call, action))
        label = f"{action} at {call.name} on {needle}"
        # A full disk is a condition the user mends, reported in the system's words; a failing
        # disk is not.
        expected = "error: " if "ENOSPC" in action else "unexpected failure: "
        assert result.returncode == 2 and result.stderr.startswith(expected), (label, result.stderr)
        if "ENOSPC" in action:
            assert result.stderr.endswith(": No space left on device\n"), (label, result.stderr)
        feed = scenario.status()
        if sequence_after:
            assert feed["state"] == "valid" and feed["sequence"] == sequence_after, (label, feed)
        else:
            assert feed["state"] == "invalid" and feed["error"] == "feed sequence does not match rollback state", (label, feed)
        assert json_files_are_whole(scenario.base) == [], label
        scenario.check_invariants(label)
