"""The check command end to end: outcomes, exit codes, console lines, the report document,
quarantine results, the last-scan summary and interrupts."""
import json
import os
import shutil
import signal
import stat
import subprocess
import time

import pytest

# The standard anti-virus test file, kept in two pieces like the program keeps it.
TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
assert len(TEST_FILE) == 68

LIMITATIONS = [
    "No configured match does not prove that a system is clean.",
    "Files above the configured size limit, unreadable files, links, special files, and skipped filesystems are not inspected.",
    "This MVP has no kernel driver, behavior monitoring, memory scanning, cloud reputation, or real-time protection.",
]


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "sub").mkdir(parents=True)
    (root / "a.txt").write_text("hello\n")
    (root / "sub" / "b.bin").write_bytes(bytes(range(256)) * 4)
    return root


def check(run, state_dir, *args, **kw):
    return run("--state-dir", state_dir, "check", *args, **kw)


def test_clean_tree(run, state_dir, tree):
    result = check(run, state_dir, tree, "--json")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["schema"] == "pellor.tessel.report.v1"
    assert report["outcome"] == "no_configured_rule_matches"
    assert report["command"] == "check"
    assert report["rules"] == {"built_in": 2, "verified_feed": 0, "total": 2}
    assert report["feed"]["state"] == "absent"
    assert report["quarantine"] == []
    assert report["limitations"] == LIMITATIONS
    assert report["policy"] == {"scanner_mode": "on-demand",
                                "feed_behavior": "data-only rules; no commands or actions are accepted",
                                "quarantine_requested": False, "real_time_protection": False}
    assert report["scan"]["stats"]["files_hashed"] == 2
    assert report["scan"]["roots"] == [str(tree)]
    summary = json.loads((state_dir / "status" / "last-scan.json").read_text())
    assert summary["outcome"] == "no_configured_rule_matches" and summary["files_hashed"] == 2


def test_test_file_matches_both_rules_and_console_lines(run, state_dir, tree):
    (tree / "eicar.com").write_bytes(TEST_FILE)
    (tree / "eicar-nl.txt").write_bytes(TEST_FILE + b"\n")
    result = check(run, state_dir, tree)
    assert result.returncode == 1, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "Pellor Tessel 0.3.0 - on-demand deterministic check"
    assert lines[1] == "Hashed 4 file(s), 1167 byte(s); matched 2 file(s); operational issues 0."
    assert lines[2] == "Rule feed: absent (0 verified rule(s))."
    assert lines[3] == f"MATCH [HIGH] {tree}/eicar-nl.txt (builtin:eicar-test-file)"
    assert lines[4] == f"MATCH [HIGH] {tree}/eicar.com (builtin:eicar-test-file, builtin:eicar-test-file-sha256)"
    assert lines[-1] == "Result is rule-limited and on-demand; it is not a declaration that the system is clean."
    assert result.stderr == ""


def test_scan_alias_and_default_current_directory(run, state_dir, tree):
    result = run("--state-dir", state_dir, "scan", "--json", cwd=tree)
    assert result.returncode == 0
    report = json.loads(result.stdout)
    assert report["command"] == "scan"
    assert report["scan"]["roots"] == [str(tree)]


def test_finding_plus_unreadable_directory_is_incomplete(run, binary, unprivileged, public_tmp):
    # A copy the unprivileged user can reach, wherever the checkout lives.
    program = public_tmp / "pellor-tessel"
    shutil.copy2(binary, program)
    program.chmod(0o755)
    tree = public_tmp / "tree"
    tree.mkdir()
    (tree / "eicar.com").write_bytes(TEST_FILE)
    locked = tree / "locked"
    locked.mkdir()
    locked.chmod(0)
    state = public_tmp / "state"
    state.mkdir(mode=0o777)
    state.chmod(0o777)
    result = run("--state-dir", state, "check", tree, prefix=unprivileged, program=program)
    assert result.returncode == 2, result.stderr
    assert "MATCH [HIGH]" in result.stdout
    assert f"INCOMPLETE {locked}: directory_unreadable: " in result.stderr


def test_fifo_and_link_entries_are_counted(run, state_dir, tree):
    os.mkfifo(tree / "pipe")
    (tree / "link").symlink_to(tree / "a.txt")
    result = check(run, state_dir, tree, "--json", timeout=30)
    assert result.returncode == 0
    stats = json.loads(result.stdout)["scan"]["stats"]
    assert stats["skipped_special"] == 1 and stats["skipped_symlinks"] == 1


def test_summary_write_failure_is_reported_last(run, tmp_path, tree):
    state = tmp_path / "state"
    state.mkdir()
    (state / "status").write_text("not a directory")
    result = check(run, state, tree, "--json")
    assert result.returncode == 2
    report = json.loads(result.stdout)
    assert report["outcome"] == "incomplete"
    assert report["scan"]["issues"][-1]["code"] == "status_summary_failed"
    assert report["scan"]["issues"][-1]["path"] == str(state)
    assert report["scan"]["stats"]["errors"] == len(report["scan"]["issues"])


# What older versions left in the state directory: a compiled literal search they read back.
# Whatever such a file holds, nothing reads it; it is removed, links are not followed, and a
# state directory without one never gets a cache folder.
FORGED_HEADER = b"PTMCACHE1\n" + bytes(32) + (64).to_bytes(8, "little") + bytes(range(64)) + bytes(32)


@pytest.mark.parametrize("layout", ["garbage", "forged", "beside another file", "folder is a link", "file is a link"])
def test_leftover_compiled_search_is_ignored_and_removed(run, state_dir, tree, tmp_path, layout):
    (tree / "eicar.com").write_bytes(TEST_FILE)
    cache = state_dir / "cache"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "literal-matcher.cache").write_bytes(FORGED_HEADER)
    if layout == "folder is a link":
        state_dir.mkdir()
        cache.symlink_to(outside, target_is_directory=True)
    else:
        cache.mkdir(parents=True)
        leftover = cache / "literal-matcher.cache"
        if layout == "file is a link":
            leftover.symlink_to(outside / "literal-matcher.cache")
        else:
            leftover.write_bytes(os.urandom(4096) if layout == "garbage" else FORGED_HEADER)
        if layout == "beside another file":
            (cache / "notes").write_text("not ours\n")

    result = check(run, state_dir, tree, "--json")
    assert result.returncode == 1, result.stderr
    (finding,) = json.loads(result.stdout)["scan"]["findings"]
    assert [m["id"] for m in finding["matches"]] == ["builtin:eicar-test-file", "builtin:eicar-test-file-sha256"]
    assert (outside / "literal-matcher.cache").read_bytes() == FORGED_HEADER
    if layout == "folder is a link":
        assert cache.is_symlink()
    elif layout == "beside another file":
        assert sorted(p.name for p in cache.iterdir()) == ["notes"]
    else:
        assert not os.path.lexists(cache)


def test_check_adds_no_cache_folder(run, state_dir, tree):
    (tree / "eicar.com").write_bytes(TEST_FILE)
    for _ in range(2):
        assert check(run, state_dir, tree).returncode == 1
    assert sorted(p.name for p in state_dir.iterdir()) == ["status"]


def test_json_and_report_are_the_same_document(run, state_dir, tree, tmp_path):
    report_path = tmp_path / "out" / "report.json"
    result = check(run, state_dir, tree, "--json", "--report", report_path)
    assert result.returncode == 0
    data = report_path.read_bytes()
    assert data.endswith(b"}\n") and not data.endswith(b"\n\n")
    assert data.decode() == result.stdout
    assert stat.S_IMODE(report_path.stat().st_mode) == 0o600
    text = check(run, state_dir, tree, "--report", report_path)
    assert text.stdout.splitlines()[-2] == f"JSON report: {report_path}"


def test_unwritable_report_path_is_refused_before_scanning(run, state_dir, tree, tmp_path):
    (tree / "eicar.com").write_bytes(TEST_FILE)
    (tmp_path / "file").write_text("x")
    (tmp_path / "reports").mkdir()
    cases = [(tmp_path / "reports", "Is a directory"), (tmp_path / "file" / "r.json", "Not a directory"),
             (tmp_path / "file" / "deeper" / "r.json", "Not a directory")]
    for target, reason in cases:
        result = check(run, state_dir, tree, "--report", target)
        assert (result.returncode, result.stdout) == (2, ""), target
        assert result.stderr == f"error: cannot write the report to {target}: {reason}\n"
        result = check(run, state_dir, tree, "--json", "--report", target)
        assert json.loads(result.stdout) == {"schema": "pellor.tessel.error.v1", "error": "PellorTesselError",
                                             "message": f"cannot write the report to {target}: {reason}"}
    # Refused before the scan: no summary was saved, nothing was left in the report directory.
    assert not (state_dir / "status" / "last-scan.json").exists()
    assert list((tmp_path / "reports").iterdir()) == []


def test_report_write_failure_at_the_end_is_reported_in_the_systems_words(run, binary, unprivileged, public_tmp):
    # The missing report directory cannot be created in a directory the user may not write: only
    # the write at the end finds out. No permission is the user's to mend, not a fault.
    program = public_tmp / "pellor-tessel"
    shutil.copy2(binary, program)
    program.chmod(0o755)
    tree = public_tmp / "tree"
    tree.mkdir()
    (tree / "a.txt").write_text("hello\n")
    state = public_tmp / "state"
    state.mkdir(mode=0o777)
    state.chmod(0o777)
    locked = public_tmp / "locked"
    locked.mkdir(mode=0o555)
    target = locked / "new" / "r.json"
    common = ("--state-dir", state, "check", tree, "--report", target)
    result = run(*common, prefix=unprivileged, program=program)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"error: {locked / 'new'}: Permission denied\n"
    result = run(*common, "--json", prefix=unprivileged, program=program)
    doc = json.loads(result.stdout)
    assert doc == {"schema": "pellor.tessel.error.v1", "error": "PellorTesselError",
                   "message": f"{locked / 'new'}: Permission denied"}
    debug = run("--debug", *common, prefix=unprivileged, program=program)
    assert debug.returncode == 2 and debug.stdout == ""


def test_scanner_refuses_small_chunks(run, state_dir, tree):
    message = ("--chunk-bytes must be between 4096 and 16777216 bytes, 4K to 16M (sizes take the suffixes K, M, G "
               "and T, as in 64M)")
    result = check(run, state_dir, tree, "--chunk-bytes", "100")
    assert result.returncode == 2
    assert result.stderr == f"error: {message}\n"
    result = check(run, state_dir, tree, "--chunk-bytes", "1K", "--json")
    assert json.loads(result.stdout) == {"schema": "pellor.tessel.error.v1", "error": "ScanConfigurationError",
                                         "message": message}
    assert result.stderr == ""
    assert not (state_dir / "status" / "last-scan.json").exists()


def test_quarantine_success(run, state_dir, tree):
    victim = tree / "eicar.com"
    victim.write_bytes(TEST_FILE)
    result = check(run, state_dir, tree, "--quarantine")
    assert result.returncode == 1, result.stderr
    assert "Quarantine operations: 1 (recovery copies retained)." in result.stdout
    assert not victim.exists()
    listing = json.loads(run("--state-dir", state_dir, "quarantine", "list", "--json").stdout)
    assert [e["state"] for e in listing["entries"]] == ["quarantined"]
    report = json.loads(check(run, state_dir, tree, "--quarantine", "--json").stdout)
    assert report["quarantine"] == [] and report["outcome"] == "no_configured_rule_matches"


@pytest.mark.parametrize("named", ["folder", "file"])
def test_quarantine_and_restore_below_a_linked_ancestor(run, state_dir, tmp_path, named):
    # /home -> /var/home on some desktops: the links above what the user named are followed.
    real = tmp_path / "var" / "home" / "Downloads"
    real.mkdir(parents=True)
    (tmp_path / "x").mkdir()
    (tmp_path / "x" / "home").symlink_to(tmp_path / "var" / "home", target_is_directory=True)
    downloads = tmp_path / "x" / "home" / "Downloads"
    (real / "eicar.com").write_bytes(TEST_FILE)
    result = check(run, state_dir, downloads if named == "folder" else downloads / "eicar.com",
                   "--quarantine", "--json")
    assert result.returncode == 1, result.stderr
    (attempt,) = json.loads(result.stdout)["quarantine"]
    assert (attempt["state"], attempt["original_path"]) == ("quarantined", str(downloads / "eicar.com"))
    assert not (real / "eicar.com").exists()
    restored = run("--state-dir", state_dir, "quarantine", "restore", attempt["id"])
    assert restored.returncode == 0, restored.stderr
    assert (real / "eicar.com").read_bytes() == TEST_FILE


def test_quarantine_partial_when_file_cannot_be_removed(run, state_dir, tree):
    sealed = tree / "sealed"
    sealed.mkdir()
    (sealed / "eicar.com").write_bytes(TEST_FILE)
    if os.geteuid() == 0:
        # Root ignores directory permissions; an immutable directory refuses the removal.
        if subprocess.run(["chattr", "+i", str(sealed)], capture_output=True).returncode != 0:
            pytest.skip("chattr +i is not available here")
        undo = ["chattr", "-i", str(sealed)]
    else:
        sealed.chmod(0o555)
        undo = ["chmod", "755", str(sealed)]
    try:
        result = check(run, state_dir, tree, "--quarantine", "--json")
    finally:
        subprocess.run(undo, check=False)
    assert result.returncode == 2
    report = json.loads(result.stdout)
    (attempt,) = report["quarantine"]
    assert attempt["state"] == "copy_only" and attempt["id"]
    assert attempt["error"].startswith("authenticated recovery copy created, but original could not be removed: ")
    assert report["scan"]["issues"][-1]["code"] == "quarantine_partial"
    assert (sealed / "eicar.com").exists()


def test_interrupt_during_long_scan(binary, env, state_dir, tmp_path):
    big = tmp_path / "big"
    big.mkdir()
    # Sparse files cost no disk but must still be hashed: many seconds of work at any speed.
    for i in range(8):
        with open(big / f"f{i}", "wb") as handle:
            handle.truncate(4 << 30)
    proc = subprocess.Popen([str(binary), "--state-dir", str(state_dir), "check", str(big),
                             "--max-file-bytes", str(16 << 30)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130
    assert err == "Interrupted.\n"


@pytest.mark.parametrize("root_below", ["", "status"])
def test_state_directory_given_through_a_link_is_never_scanned(run, tmp_path, tree, root_below):
    # The state directory lives inside the scanned tree but is named through a link elsewhere:
    # neither the tree's scan nor a root spelled through the link may read or quarantine it.
    real_state = tree / "state"
    (real_state / "status").mkdir(parents=True)
    (real_state / "status" / "planted.com").write_bytes(TEST_FILE)
    linked = tmp_path / "elsewhere"
    linked.symlink_to(real_state, target_is_directory=True)
    root = tree if not root_below else linked / root_below
    for _ in range(2):  # the second run meets what the first one wrote
        result = check(run, linked, root, "--quarantine", "--json")
        assert result.returncode == 0, result.stderr
        report = json.loads(result.stdout)
        assert report["scan"]["findings"] == [] and report["quarantine"] == []
        assert report["scan"]["stats"]["skipped_excluded"] == 1
    assert (real_state / "status" / "planted.com").read_bytes() == TEST_FILE


def _link_root(tmp_path):
    target = tmp_path / "target"
    target.mkdir()
    (target / "eicar.com").write_bytes(TEST_FILE)
    (tmp_path / "link").symlink_to(target, target_is_directory=True)
    return [str(tmp_path / "link") + "/"], 0


def _large_file(tmp_path):
    (tmp_path / "big.bin").write_bytes(b"x" * 10)
    return [tmp_path / "big.bin", "--max-file-bytes", "9"], 0


def _fifo_and_device(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    return [tmp_path / "fifo", "/dev/null"], 0


@pytest.mark.parametrize("case, expected", [
    (_link_root, "Not inspected: 1 link(s), never followed (name the link's target to scan it)."),
    (_large_file, "Not inspected: 1 file(s) above the size limit (raise --max-file-bytes)."),
    (_fifo_and_device,
     "Not inspected: 2 special file(s) (devices, FIFOs, sockets, generated files)."),
])
def test_what_was_not_inspected_is_said_on_the_error_stream(run, state_dir, tmp_path, case, expected):
    args, code = case(tmp_path)
    result = check(run, state_dir, *args)
    assert result.returncode == code
    # Standard output stays as it always was; the one added line goes to the error stream.
    assert result.stdout.splitlines()[1:3] == [
        "Hashed 0 file(s), 0 byte(s); matched 0 file(s); operational issues 0.",
        "Rule feed: absent (0 verified rule(s)).",
    ]
    assert result.stderr == expected + "\n"
    assert check(run, state_dir, *args, "--json").stderr == ""
