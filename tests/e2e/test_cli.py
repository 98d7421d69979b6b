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
        (["check", "--max-file-bytes", "0"], "argument --max-file-bytes: must be greater than zero"),
        (["check", "--chunk-bytes", "1.5", "--json"], "argument --chunk-bytes: must be an integer"),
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
