"""Console modes of check and watch that only change what is printed: --quiet keeps the lines
that need attention (and says why a quiet watch ended incomplete)."""
import json
import re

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
