"""The command-line spine through the executable: usage errors, version and program name,
the failure contract, and the read-only commands."""
import hashlib
import json
import os
import pathlib
import shutil

import pytest


def test_usage_errors_print_usage_and_one_error_line(run):
    cases = [
        ([], "the following arguments are required: command"),
        (["quarantine"], "the following arguments are required: quarantine_command"),
        (["check", "--max-file-bytes", "0"],
         "argument --max-file-bytes: must be greater than zero (sizes take the suffixes K, M, G and T, as in 64M)"),
        (["check", "--chunk-bytes", "1.5", "--json"],
         "argument --chunk-bytes: must be an integer (sizes take the suffixes K, M, G and T, as in 64M)"),
        (["check", "--exclude", "*.mkv", "**/*.gz", "dl"],
         "argument paths: **/*.gz does not exist and looks like a pattern; give --exclude once for each pattern"),
        (["check", "--state-dir", "x"], "unrecognized arguments: --state-dir"),
        (["update", "--url", "https://h/x", "--file", "x"], "not allowed with argument --url"),
        (["update", "--json"], "one of the arguments --url --file is required"),
    ]
    for argv, error in cases:
        result = run(*argv)
        assert result.returncode == 2, argv
        assert result.stdout == "", argv  # no JSON document even with --json
        lines = result.stderr.splitlines()
        assert lines[0].startswith("usage: pellor-tessel"), argv
        assert lines[-1].startswith("pellor-tessel") and lines[-1].endswith(error), argv


def test_version_and_program_name(run, binary, tmp_path):
    assert run("--version").stdout == "pellor-tessel 0.3.0\n"
    alias = tmp_path / "AMBREL.EXE"
    alias.symlink_to(binary)
    result = run("--version", program=alias)
    assert (result.returncode, result.stdout) == (0, "ambrel 0.3.0\n")
    other = tmp_path / "scanner"
    other.symlink_to(binary)
    assert run("--version", program=other).stdout == "pellor-tessel 0.3.0\n"


def test_help_goes_to_standard_output(run):
    result = run("check", "--help")
    assert result.returncode == 0
    assert "opt in to removing matched files into recoverable quarantine" in result.stdout


def test_inventory_ignores_missing_state_dir(run, tmp_path):
    result = run("--state-dir", str(tmp_path / "missing"), "inventory", "--json")
    assert result.returncode == 0
    doc = json.loads(result.stdout)
    assert doc["schema"] == "pellor.tessel.inventory.v1"
    assert doc["adapter"] == "linux" and doc["supported"] is True and doc["read_only"] is True
    assert list(doc) == sorted(doc)
    assert doc["limitations"] == [
        "Inventory is a point-in-time, unprivileged, read-only observation.",
        "It does not prove patch status, compromise state, or security compliance.",
    ]
    assert not (tmp_path / "missing").exists()


def test_inventory_text(run):
    lines = run("inventory").stdout.splitlines()
    assert lines[0] == "Adapter: linux (supported=true, read-only=true)"
    assert lines[1].startswith("Host: ")
    assert lines[2:] == [
        "- Linux distribution metadata was read from /etc/os-release when available.",
        "- Package-manager names are capability signals, not an update or vulnerability assessment.",
    ]


def test_inventory_without_path(run):
    result = run("inventory", "--json", extra_env={"PATH": None})
    assert result.returncode == 0
    assert isinstance(json.loads(result.stdout)["platform"]["package_managers_detected"], list)


def test_runtime_identity_through_a_link(run, binary, tmp_path):
    link = tmp_path / "engine"
    link.symlink_to(binary)
    first = run("runtime-identity", "--json", program=link, extra_env={"PATH": None})
    second = run("runtime-identity", "--json", program=link)
    assert first.returncode == 0 and first.stdout == second.stdout
    doc = json.loads(first.stdout)
    assert doc["runtime_executable"] == str(binary.resolve())
    assert doc["runtime_sha256"] == hashlib.sha256(binary.read_bytes()).hexdigest()
    assert set(doc) == {"schema", "product", "engine", "version", "runtime_executable", "runtime_sha256", "read_only"}
    text = run("runtime-identity").stdout
    assert text == f"Pellor Antivirus 0.3.0 runtime: {binary.resolve()} ({doc['runtime_sha256']})\n"


def test_replacement_readiness(run):
    result = run("replacement-readiness", "--platform", "macos")
    assert result.returncode == 2
    lines = result.stdout.splitlines()
    assert lines[:4] == [
        "Ambrel replacement decision: KEEP EXISTING PROTECTION",
        "Platform programme: macos",
        "Eligible to replace the current antivirus: no",
        "Blocking production gates: 12",
    ]
    assert lines[4] == "- NOT MET locked_efficacy_evaluation: Independent malware and cleanware evaluation"
    assert sum(1 for line in lines if line.startswith("- NOT MET ")) == 12
    assert lines[-1].startswith("Keep the currently active antivirus")
    result = run("replacement-readiness", "--json")
    assert result.returncode == 2
    assert json.loads(result.stdout)["platform"] == "linux"


# The standard anti-virus test file, kept in two pieces like the program keeps it.
TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def test_names_cannot_forge_console_lines(run, tmp_path):
    """Control characters, terminal escapes and undecodable bytes in names are escaped on the
    console; the JSON report and the quarantine listing keep the exact names."""
    tree = tmp_path / "tree"
    tree.mkdir()
    forged = "a\nMATCH [HIGH] fake (builtin:x)\r\x1b[2J\u009b.com"
    (tree / forged).write_bytes(TEST_FILE)
    raw = os.fsencode(tree) + b"/bad\xff\x9b.com"
    with open(raw, "wb") as f:
        f.write(TEST_FILE)
    state = tmp_path / "state"
    ids = "(builtin:eicar-test-file, builtin:eicar-test-file-sha256)"
    result = run("--state-dir", state, "check", tree)
    assert result.returncode == 1, result.stderr
    assert [line for line in result.stdout.splitlines() if line.startswith("MATCH")] == [
        f"MATCH [HIGH] {tree}/a\\x0aMATCH [HIGH] fake (builtin:x)\\x0d\\x1b[2J\\u009b.com {ids}",
        f"MATCH [HIGH] {tree}/bad\\xff\\x9b.com {ids}",
    ]
    assert "\x1b" not in result.stdout and "\r" not in result.stdout
    report = json.loads(run("--state-dir", state, "check", tree, "--json").stdout)
    assert sorted(os.fsencode(f["path"]) for f in report["scan"]["findings"]) == sorted(
        [os.fsencode(tree / forged), raw])

    assert run("--state-dir", state, "check", tree, "--quarantine").returncode == 1
    listing = run("--state-dir", state, "quarantine", "list")
    assert listing.returncode == 0, listing.stderr
    lines = listing.stdout.splitlines()
    assert len(lines) == 2
    assert any(f"  {tree}/a\\x0aMATCH [HIGH] fake (builtin:x)\\x0d\\x1b[2J\\u009b.com  " in line for line in lines)
    assert any(f"  {tree}/bad\\xff\\x9b.com  " in line for line in lines)


def test_failure_messages_are_escaped_on_the_console(run, tmp_path):
    feed = tmp_path / "feed.json"
    feed.write_text(json.dumps({"schema": "x", "evil\u001b[31m\rok": 1}))
    common = ("--state-dir", tmp_path / "state", "update", "--file", feed)
    text = run(*common)
    assert text.returncode == 2
    assert "\x1b" not in text.stderr and "\r" not in text.stderr
    assert "unexpected=evil\\x1b[31m\\x0dok)" in text.stderr
    document = json.loads(run(*common, "--json").stdout)
    assert "unexpected=evil\u001b[31m\rok)" in document["message"]
