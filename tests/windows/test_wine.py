"""The Windows program end to end under Wine: version and help, a check that finds the test
file, a signed feed installed and used, quarantine with list and a byte-exact restore, the
native watch backend, and inventory.

Wine runs the real Windows code paths, with two limits: DPAPI is Wine's emulation (the device
root is sealed and opened by the same calls, but not by a real user profile's master key), and
Wine's file system has no reparse points of its own, so link refusals are proven on Linux.

Paths go to the program in Windows form (Wine shows the Unix root as drive Z:) and come back in
that form."""
import json
import os
import pathlib
import queue
import subprocess
import sys
import threading
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import feedutil as fu  # noqa: E402

# The standard anti-virus test file, kept in two pieces like the program keeps it.
TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
KEY_ID = "wine-test-key"
WAIT = 60  # seconds: Wine starts slowly on a loaded machine


def win(path) -> str:
    """The Windows form of an absolute Unix path, as Wine maps it."""
    return "Z:" + str(path).replace("/", "\\")


@pytest.fixture(scope="session")
def exe() -> pathlib.Path:
    path = pathlib.Path(os.environ.get("PELLOR_TESSEL_WIN_BIN", REPO / "build-win" / "pellor-tessel.exe"))
    assert path.is_file(), f"build the Windows program first (scripts/build-windows): {path}"
    # The first program of a Wine session starts Wine's own services, which can take minutes on a
    # loaded machine; the tests' time limits are for the program.
    subprocess.run(["wine", "cmd", "/c", "exit"], capture_output=True, timeout=600)
    return path.resolve()


@pytest.fixture
def run(exe, tmp_path):
    """Runs the program under Wine with a private profile directory; text output."""
    env = dict(os.environ)
    local = tmp_path / "localappdata"
    local.mkdir()
    env["LOCALAPPDATA"] = win(local)
    env.pop("PELLOR_TESSEL_HOME", None)

    def _run(*args, timeout=WAIT):
        return subprocess.run(["wine", str(exe), *map(str, args)], capture_output=True, text=True, env=env,
                              timeout=timeout)
    _run.env = env
    return _run


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "sub").mkdir(parents=True)
    (root / "a.txt").write_text("hello\n")
    return root


def test_version_and_help(run):
    version = run("--version")
    assert version.returncode == 0, version.stderr
    assert version.stdout == "pellor-tessel 0.3.0\n"
    helped = run("--help")
    assert helped.returncode == 0
    assert helped.stdout.startswith("usage: pellor-tessel ")


def test_check_reports_the_test_file_in_windows_paths(run, tree, tmp_path):
    (tree / "sub" / "eicar.com").write_bytes(TEST_FILE)
    state = tmp_path / "state"
    result = run("--state-dir", win(state), "check", win(tree), "--json")
    assert result.returncode == 1, result.stderr
    report = json.loads(result.stdout)
    assert report["outcome"] != "no_configured_rule_matches"
    assert report["scan"]["roots"] == [win(tree)]
    [finding] = report["scan"]["findings"]
    assert finding["path"] == win(tree) + "\\sub\\eicar.com"
    assert [m["id"] for m in finding["matches"]] == ["builtin:eicar-test-file", "builtin:eicar-test-file-sha256"]
    assert report["scan"]["stats"]["files_hashed"] == 2
    summary = json.loads((state / "status" / "last-scan.json").read_text())
    assert summary["files_hashed"] == 2


def test_signed_feed_is_installed_and_its_rule_matches(run, tree, tmp_path):
    key = fu.new_key()
    keyring = tmp_path / "keys.json"
    fu.write_json(keyring, fu.keyring(fu.key_record(KEY_ID, key)))
    feed = tmp_path / "feed.json"
    fu.write_json(feed, fu.envelope(key, KEY_ID, fu.payload(sequence=7)))
    state = tmp_path / "state"
    base = ("--state-dir", win(state), "--keyring", win(keyring))
    installed = run(*base, "update", "--file", win(feed))
    assert installed.returncode == 0, installed.stdout + installed.stderr
    (tree / "sample.bin").write_bytes(b"prefix " + fu.EICAR_LIKE + b" suffix")
    result = run(*base, "check", win(tree), "--json")
    assert result.returncode == 1, result.stderr
    report = json.loads(result.stdout)
    assert report["rules"]["verified_feed"] == 1
    [finding] = report["scan"]["findings"]
    assert [m["id"] for m in finding["matches"]] == ["test:literal-1"]
    # The same feed again changes nothing.
    again = run(*base, "update", "--file", win(feed))
    assert again.returncode == 0 and again.stdout.startswith("Feed unchanged: sequence 7, 1 rule(s)")


def test_quarantine_lists_and_restores_byte_exact_under_a_dpapi_device_root(run, tree, tmp_path):
    content = TEST_FILE + bytes(range(256)) * 64
    victim = tree / "sub" / "eicar.com"
    victim.write_bytes(content)
    state = tmp_path / "state"
    checked = run("--state-dir", win(state), "check", win(tree), "--quarantine", "--json")
    assert checked.returncode == 1, checked.stderr
    assert not victim.exists()
    device = json.loads((state / "vault" / "keys" / "device-root.json").read_text())
    assert device["protection"] == "windows-dpapi-current-user"
    assert content not in b"".join(p.read_bytes() for p in state.rglob("*") if p.is_file())

    listing = run("--state-dir", win(state), "quarantine", "list", "--json")
    assert listing.returncode == 0, listing.stderr
    [entry] = json.loads(listing.stdout)["entries"]
    assert entry["state"] == "quarantined"
    assert entry["original_path"] == win(victim)

    restored = run("--state-dir", win(state), "quarantine", "restore", entry["id"], "--json")
    assert restored.returncode == 0, restored.stdout + restored.stderr
    assert victim.read_bytes() == content
    # Restoring never replaces: the same entry again is refused while the file is back.
    assert run("--state-dir", win(state), "quarantine", "restore", entry["id"]).returncode != 0
    assert victim.read_bytes() == content


def test_native_watch_scans_a_created_file(exe, run, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    state = tmp_path / "state"
    proc = subprocess.Popen(["wine", str(exe), "--state-dir", win(state), "watch", win(root), "--backend", "native",
                             "--debounce-seconds", "0.3", "--duration-seconds", "20", "--json-lines"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=run.env)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout] + [lines.put(None)],
                     daemon=True).start()
    records = []

    def wait_for(predicate):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line is None:
                break
            if line.startswith("{"):
                records.append(json.loads(line))
                if predicate(records[-1]):
                    return records[-1]
        raise AssertionError(f"not seen; events: {[r['event'] for r in records]}; stderr: {proc.stderr.read()}")

    try:
        started = wait_for(lambda r: r["event"] == "session_started")
        assert started["backend_active"] == "native", started
        wait_for(lambda r: r["event"] == "scan_completed")
        target = root / "dropped.com"
        target.write_bytes(TEST_FILE)
        batch = wait_for(lambda r: r["event"] == "scan_completed" and r["scan"]["roots"] == [win(target)])
        assert "created" in batch["triggers"]
        assert len(batch["scan"]["findings"]) == 1
        ended = wait_for(lambda r: r["event"] == "session_completed")
        assert ended["summary"]["health_issues"] == [] and ended["summary"]["stats"]["findings"] >= 1
        assert proc.wait(timeout=WAIT) == 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_inventory_reads_the_windows_host(run, tmp_path):
    result = run("--state-dir", win(tmp_path / "missing"), "inventory", "--json")
    assert result.returncode == 0, result.stderr
    doc = json.loads(result.stdout)
    assert doc["schema"] == "pellor.tessel.inventory.v1"
    assert doc["adapter"] == "windows"
    assert doc["read_only"] is True
    assert doc["host"]["system"] == "Windows"
    platform = doc["platform"]
    assert platform["product"] in ("Windows 10", "Windows 11")
    assert isinstance(platform["build"], int)
    assert "registry_read_error" not in platform
    assert not (tmp_path / "missing").exists()


def test_archives_are_read_by_the_confined_helper(run, tmp_path):
    """The helper starts under its restricted token in its job object and streams the member
    back (Wine runs the calls; it does not enforce tokens or integrity levels)."""
    import io
    import zipfile
    root = tmp_path / "zips"
    root.mkdir()
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("dir/eicar.com", TEST_FILE)
    (root / "a.zip").write_bytes(data.getvalue())
    (root / "bad.zip").write_bytes(data.getvalue()[:40])
    result = run("--state-dir", win(tmp_path / "state"), "check", "--archives", "--json", win(root))
    report = json.loads(result.stdout)
    assert result.returncode == 2, result.stderr
    [finding] = report["scan"]["findings"]
    assert finding["path"] == win(root / "a.zip")
    assert finding["member"]["chain"] == ["dir/eicar.com"]
    [issue] = report["scan"]["issues"]
    assert issue["path"] == win(root / "bad.zip") and issue["code"] == "archive_incomplete"
