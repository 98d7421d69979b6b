"""Console modes of check and watch that only change what is printed: --quiet keeps the lines
that need attention (and says why a quiet watch ended incomplete), --list-skipped names every
path not inspected with its reason."""
import json
import os
import re
import subprocess

import pytest

TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
IDS = "(builtin:eicar-test-file, builtin:eicar-test-file-sha256)"
VOLATILE = re.compile(r'"(generated_at|started_at|completed_at|collected_at)": "[^"]*"')


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "sub").mkdir(parents=True)
    (root / "clean.txt").write_bytes(b"clean\n")
    (root / "sub" / "eicar.com").write_bytes(TEST_FILE)
    (root / "link").symlink_to(root / "clean.txt")
    return root


def test_quiet_check_prints_only_what_needs_attention(run, state_dir, tree, tmp_path):
    missing = tmp_path / "missing"
    loud = run("--state-dir", state_dir, "check", tree, missing, "--report", tmp_path / "loud.json")
    quiet = run("--state-dir", state_dir, "check", tree, missing, "--quiet", "--report", tmp_path / "quiet.json")
    assert loud.returncode == quiet.returncode == 2
    assert quiet.stdout == f"MATCH [HIGH] {tree}/sub/eicar.com {IDS}\n"
    assert quiet.stderr == f"INCOMPLETE {missing}: root_unreadable: {missing}: No such file or directory\n"
    # The same lines stand in the full output, among the header, summary and feed lines.
    assert quiet.stdout in loud.stdout and quiet.stderr in loud.stderr
    assert loud.stdout.startswith("Pellor Tessel ") and "Not inspected: 1 link(s)" in loud.stderr
    # The report is the same document.
    assert VOLATILE.sub("", (tmp_path / "quiet.json").read_text()) == VOLATILE.sub(
        "", (tmp_path / "loud.json").read_text())
    # JSON output is not shortened.
    assert json.loads(run("--state-dir", state_dir, "check", tree, "--quiet", "--json").stdout)["outcome"] == (
        "configured_rule_matches_detected")

    clean = run("--state-dir", state_dir, "check", tree / "clean.txt", "--quiet")
    assert (clean.returncode, clean.stdout, clean.stderr) == (0, "", "")

    # An invalid feed makes the result incomplete; its error is what says why.
    (state_dir / "feed").mkdir(parents=True)
    (state_dir / "feed" / "current.json").write_text("{}")
    invalid = run("--state-dir", state_dir, "check", tree / "clean.txt", "--quiet")
    assert (invalid.returncode, invalid.stdout) == (2, "")
    assert invalid.stderr == "Feed error: feed document and rollback state must both exist\n"


def test_quiet_watch_says_in_one_line_why_it_ended_incomplete(run, state_dir, tree):
    common = ("--state-dir", state_dir, "watch", tree, "--backend", "polling", "--duration-seconds", "0.5")
    for flags in (["--quiet"], ["--quiet", "--json-lines"]):
        result = run(*common, *flags)
        assert (result.returncode, result.stdout) == (2, ""), result.stderr
        assert result.stderr == ("Foreground watch ended incomplete: scan_scope_incomplete: one or more observed "
                                 "paths were not inspected: symlinks_or_reparse_points=1\n")
    (tree / "link").unlink()
    result = run(*common, "--quiet")
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "")


@pytest.fixture
def skips(tree):
    """A tree with a path for each reason a scan skips (tree/state is the state directory, so
    the scan meets it), and the reasons by path."""
    os.mkfifo(tree / "fifo")
    (tree / "big.bin").write_bytes(b"x" * 2000)
    (tree / "cache").mkdir()
    (tree / "cache" / "eicar.com").write_bytes(TEST_FILE)
    (tree / "notes.tmp").write_bytes(b"excluded file\n")
    (tree / "state").mkdir()
    return {tree / "big.bin": "too_large", tree / "cache": "excluded", tree / "fifo": "special_file",
            tree / "link": "link", tree / "notes.tmp": "excluded", tree / "state": "state_directory"}


SKIP_OPTIONS = ("--max-file-bytes", "1000", "--exclude", "cache/", "--exclude", "*.tmp", "--list-skipped")


def test_check_lists_every_skipped_path_with_its_reason(run, tree, skips):
    state = tree / "state"
    expected = [(str(path), reason) for path, reason in sorted(skips.items(), key=lambda item: str(item[0]))]
    report = json.loads(run("--state-dir", state, "check", tree, *SKIP_OPTIONS, "--json").stdout)
    assert [(item["path"], item["reason"]) for item in report["skipped"]] == expected
    assert list(report["skipped"][0]) == ["path", "reason"]

    text = run("--state-dir", state, "check", tree, *SKIP_OPTIONS)
    assert text.returncode == 1
    assert [line for line in text.stdout.splitlines() if line.startswith("SKIPPED ")] == [
        f"SKIPPED {reason}: {path}" for path, reason in expected]
    # Asked for by name, the lines stay under --quiet.
    quiet = run("--state-dir", state, "check", tree, *SKIP_OPTIONS, "--quiet")
    assert quiet.stdout == f"MATCH [HIGH] {tree}/sub/eicar.com {IDS}\n" + "".join(
        f"SKIPPED {reason}: {path}\n" for path, reason in expected)

    # Without the option: no member and no lines, the report as before.
    plain = run("--state-dir", state, "check", tree, *SKIP_OPTIONS[:-1], "--json")
    assert "skipped" not in json.loads(plain.stdout)
    assert "SKIPPED" not in run("--state-dir", state, "check", tree, *SKIP_OPTIONS[:-1]).stdout


def test_standard_input_above_the_bound_is_listed_as_skipped(binary, env, tmp_path):
    result = subprocess.run([str(binary), "--state-dir", str(tmp_path / "state"), "check", "-", "--json",
                             "--list-skipped", "--max-file-bytes", "10"], input=b"x" * 11, capture_output=True,
                            env=env, timeout=60)
    assert json.loads(result.stdout)["skipped"] == [{"path": "-", "reason": "too_large"}]


def test_watch_records_and_lines_name_what_each_scan_skipped(run, tree, skips):
    common = ("--state-dir", tree / "state", "watch", tree, "--backend", "polling", "--duration-seconds", "0.5")
    lines = run(*common, *SKIP_OPTIONS, "--json-lines")
    records = [json.loads(line) for line in lines.stdout.splitlines()]
    scans = [r for r in records if r["event"] == "scan_completed"]
    assert scans and all("skipped" in r for r in scans)
    assert {(item["path"], item["reason"]) for item in scans[0]["skipped"]} == {
        (str(path), reason) for path, reason in skips.items()}
    text = run(*common, *SKIP_OPTIONS)
    assert f"SKIPPED link: {tree}/link\n" in text.stdout
    plain = run(*common, *SKIP_OPTIONS[:-1], "--json-lines")
    assert not any("skipped" in json.loads(line) for line in plain.stdout.splitlines())
