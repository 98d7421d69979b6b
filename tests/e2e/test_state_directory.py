"""The state directory under a user's feet: a link, a special file or the wrong kind of file in
place of any of its folders or of the vault's files is refused with its path, nothing is
written outside the state directory and nothing is lost; a full disk, a folder that may not be
written or a read-only state directory fail the quarantines they stop, while the scan's report
is printed, written and summarised as for any failed quarantine."""
import json
import os
import pathlib
import shutil
import socket
import subprocess

import pytest

import feedutil

TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
FOREIGN_ROOT = b'{"schema": "ambrel.device-root.v1", "protection": "filesystem-0600-preview", ' \
               b'"protected_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}\n'


def make_socket(path: pathlib.Path):
    # Socket addresses are short: bind by a name relative to the folder.
    here = os.getcwd()
    os.chdir(path.parent)
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(path.name)
    finally:
        os.chdir(here)


class Outside:
    """What a link in the state directory may lead to: a folder and a file, both watched for
    anything written to them."""

    def __init__(self, base: pathlib.Path):
        self.folder = base / "elsewhere"
        self.folder.mkdir()
        self.file = base / "elsewhere.json"
        self.file.write_bytes(FOREIGN_ROOT)

    def untouched(self):
        return os.listdir(self.folder) == [] and self.file.read_bytes() == FOREIGN_ROOT


def put(kind: str, path: pathlib.Path, outside: Outside):
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "link to folder":
        path.symlink_to(outside.folder, target_is_directory=True)
    elif kind == "link to file":
        path.symlink_to(outside.file)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        make_socket(path)
    elif kind == "file":
        path.write_bytes(b"not a folder")
    else:
        path.mkdir()


FOLDERS = ["quarantine", "quarantine/entries", "vault", "vault/keys", "status", "feed"]
# Files of the vault and the lock files of the state folders.
FILES = ["vault/keys/device-root.json", "quarantine/.entries.lock", "status/.watch.lock",
         "feed/.update.lock"]
KINDS = ["link to folder", "link to file", "fifo", "socket"]
CASES = [(f, k) for f in FOLDERS for k in KINDS + ["file"]] + [(f, k) for f in FILES for k in KINDS + ["folder"]]


@pytest.fixture
def signed_feed(tmp_path):
    key = feedutil.new_key()
    keyring = tmp_path / "keyring.json"
    feedutil.write_json(keyring, feedutil.keyring(feedutil.key_record("table-key", key)))
    feed = tmp_path / "feed.json"
    feedutil.write_json(feed, feedutil.envelope(key, "table-key", feedutil.payload(1, [feedutil.rule("t:x")])))
    return keyring, feed


@pytest.mark.parametrize("place,kind", CASES, ids=[f"{p}-{k}" for p, k in CASES])
def test_odd_things_in_the_state_directory_are_refused_by_path(tmp_path, run, signed_feed, place, kind):
    keyring, feed = signed_feed
    state = tmp_path / "state"
    tree = tmp_path / "tree"
    tree.mkdir()
    victim = tree / "eicar.com"
    victim.write_bytes(TEST_FILE)
    outside = Outside(tmp_path)
    target = state / place
    put(kind, target, outside)
    common = ("--state-dir", state, "--keyring", keyring)

    top = place.split("/")[0]
    if place.startswith(("quarantine", "vault")):
        done = run(*common, "check", tree, "--quarantine", "--json")
        assert done.returncode == 2, done.stderr
        (attempt,) = json.loads(done.stdout)["quarantine"]
        assert attempt["state"] == "failed" and str(target) in attempt["error"], attempt
        assert victim.read_bytes() == TEST_FILE
        if top == "quarantine" and place != "quarantine/.entries.lock":
            listed = run(*common, "quarantine", "list")
            assert listed.returncode == 2 and f"error: cannot list quarantine: {target}: " in listed.stderr
    elif place == "status":
        done = run(*common, "check", tree, "--json")
        issues = json.loads(done.stdout)["scan"]["issues"]
        assert done.returncode == 2 and [i["code"] for i in issues] == ["status_summary_failed"], done.stdout
        assert str(target) in issues[0]["message"]
    elif place == "status/.watch.lock":
        done = run(*common, "watch", tree, "--duration-seconds", "0.2", "--backend", "polling")
        assert done.returncode == 2 and f"{target}: " in done.stderr, done.stderr
    else:
        done = run(*common, "update", "--file", feed)
        assert done.returncode == 2 and done.stderr.startswith(f"error: {target}: "), done.stderr
    # In the system's or the program's words, never as a fault of the program.
    assert "unexpected failure" not in done.stdout + done.stderr
    if kind.startswith("link"):
        assert os.path.islink(target)
    assert outside.untouched()


def _two_matches(base: pathlib.Path):
    """A tree whose first match fits a small disk and whose second does not."""
    tree = base / "tree"
    tree.mkdir()
    (tree / "a.com").write_bytes(TEST_FILE)
    (tree / "b.bin").write_bytes(TEST_FILE + bytes(3 * 1024 * 1024))
    return tree


def _check_reports_failed_quarantines(run, state, tree, report, expected_failures, prefix=(), program=None):
    done = run("--state-dir", state, "check", tree, "--quarantine", "--report", report, "--json",
               prefix=prefix, program=program)
    assert done.returncode == 2, done.stderr
    document = json.loads(done.stdout)
    assert json.loads(report.read_bytes()) == document
    assert document["outcome"] == "incomplete"
    assert [f["path"] for f in document["scan"]["findings"]] == [str(tree / "a.com"), str(tree / "b.bin")]
    by_path = {a.get("path") or a.get("original_path"): a for a in document["quarantine"]}
    for path, text in expected_failures.items():
        attempt = by_path[str(tree / path)]
        assert attempt["state"] == "failed" and attempt["error"].endswith(text), attempt
        assert (tree / path).exists()
    codes = [(i["path"], i["code"]) for i in document["scan"]["issues"]]
    assert [c for c in codes if c[1] == "quarantine_failed"] == [
        (str(tree / p), "quarantine_failed") for p in ("a.com", "b.bin") if p in expected_failures]
    summary_path = state / "status" / "last-scan.json"
    summary = json.loads(summary_path.read_bytes()) if summary_path.exists() else None
    text = run("--state-dir", state, "check", tree, prefix=prefix, program=program)
    assert "unexpected failure" not in text.stderr
    return document, summary


def test_a_full_disk_fails_only_the_quarantine_that_does_not_fit(tmp_path, run):
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a small file system needs root")
    state = tmp_path / "state"
    state.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(state)],
                      capture_output=True).returncode != 0:
        pytest.skip("a small file system cannot be mounted here")
    try:
        tree = _two_matches(tmp_path)
        document, summary = _check_reports_failed_quarantines(
            run, state, tree, tmp_path / "report.json", {"b.bin": "No space left on device"})
        (moved,) = [a for a in document["quarantine"] if a["state"] == "quarantined"]
        assert moved["original_path"] == str(tree / "a.com") and not (tree / "a.com").exists()
        assert (summary["findings"], summary["issues"], summary["outcome"]) == (2, 1, "incomplete")
        # Nothing of the failed one is left in the vault.
        assert sorted(os.listdir(state / "quarantine" / "entries")) == [moved["id"]]

        # A restore while the disk is full is refused before the file is published.
        filler = state / "filler"
        with open(filler, "wb", buffering=0) as out:
            try:
                while True:
                    out.write(bytes(4096))
            except OSError:
                pass
        destination = tmp_path / "restored.com"
        refused = run("--state-dir", state, "quarantine", "restore", moved["id"], "--destination", destination)
        assert refused.returncode == 2 and refused.stderr.startswith("error: ")
        assert refused.stderr.endswith(": No space left on device\n"), refused.stderr
        assert not destination.exists()
        filler.unlink()
        done = run("--state-dir", state, "quarantine", "restore", moved["id"], "--destination", destination)
        assert done.returncode == 0, done.stderr
        assert destination.read_bytes() == TEST_FILE
    finally:
        subprocess.run(["umount", str(state)], check=False)


@pytest.mark.parametrize("closed", ["quarantine", "vault", "state directory"])
def test_folders_that_may_not_be_written_fail_the_quarantine_in_the_systems_words(
        run, binary, unprivileged, public_tmp, closed):
    # The closed folder is empty: what the quarantine needs in it must be made there first.
    program = shutil.copy2(binary, public_tmp / "pellor-tessel")
    state = public_tmp / "state"
    state.mkdir()
    folder = state if closed == "state directory" else state / closed
    folder.mkdir(exist_ok=True)
    tree = _two_matches(public_tmp)
    report = public_tmp / "report.json"
    report.touch()
    if unprivileged:
        for path in [state, folder, tree, *tree.iterdir(), report]:
            os.chown(path, 65534, 65534)
    folder.chmod(0o555)
    document, _ = _check_reports_failed_quarantines(
        run, state, tree, report, {"a.com": "Permission denied", "b.bin": "Permission denied"},
        prefix=unprivileged, program=program)
    issues = [i["code"] for i in document["scan"]["issues"]]
    # A read-only state directory also keeps the summary from being written.
    assert issues[2:] == (["status_summary_failed"] if closed == "state directory" else [])


def test_watch_reports_a_quarantine_the_state_directory_stops_and_goes_on(tmp_path, run):
    state = tmp_path / "state"
    state.mkdir()
    (state / "quarantine").write_bytes(b"a file where the vault's folder belongs")
    root = tmp_path / "watched"
    root.mkdir()
    (root / "eicar.com").write_bytes(TEST_FILE)
    done = run("--state-dir", state, "watch", root, "--quarantine", "--duration-seconds", "0.5",
               "--backend", "polling", "--json-lines")
    assert done.returncode == 2, done.stderr
    records = [json.loads(line) for line in done.stdout.splitlines()]
    (batch,) = [r for r in records if r["event"] == "scan_completed"]
    assert batch["quarantine"] == [{"id": None, "state": "failed", "path": str(root / "eicar.com"),
                                    "error": f"{state / 'quarantine'}: Not a directory"}]
    summary = records[-1]["summary"]
    assert records[-1]["event"] == "session_completed"
    assert (summary["stats"]["quarantine_failed"], summary["operational_incomplete"]) == (1, True)
    assert (root / "eicar.com").read_bytes() == TEST_FILE
