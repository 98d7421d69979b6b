"""Options that shape a scan: --threads leaves the report byte for byte the same, --exclude and
--exclude-from skip what they match (anchored globs, directories not entered) and count it only
when given, and byte options take size suffixes."""
import json
import re

import pytest

TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
VOLATILE = re.compile(r'"(generated_at|started_at|completed_at|collected_at)": "[^"]*"')


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    for directory in ("src/deep", "build/obj", "docs", "node_modules/pkg"):
        (root / directory).mkdir(parents=True)
    files = {"src/main.c": b"int main;\n", "src/deep/eicar.com": TEST_FILE, "build/obj/eicar.o": TEST_FILE,
             "build/out.iso": b"x" * 100, "docs/build": b"a file named build\n", "docs/a.iso": b"iso\n",
             "node_modules/pkg/eicar.js": TEST_FILE, "top.iso": TEST_FILE}
    for name, data in files.items():
        (root / name).write_bytes(data)
    return root


def scan(run, tmp_path, tree, *options):
    result = run("--state-dir", tmp_path / "state", "check", tree, "--json", *options)
    assert result.returncode in (0, 1), result.stderr
    return result.stdout


def test_reports_are_identical_for_every_thread_count(run, tmp_path, tree):
    for i in range(40):
        (tree / "src" / f"f{i:02}.txt").write_bytes(bytes([i]) * (i * 997))
    reports = {n: VOLATILE.sub("", scan(run, tmp_path, tree, "--threads", n)) for n in ("1", "2", "3", "16")}
    assert len(set(reports.values())) == 1
    assert reports["1"] == VOLATILE.sub("", scan(run, tmp_path, tree))


def relative_findings(report, tree):
    return sorted(f["path"][len(str(tree)) + 1:] for f in json.loads(report)["scan"]["findings"])


def test_exclusions(run, tmp_path, tree):
    everything = json.loads(scan(run, tmp_path, tree))
    assert "skipped_by_pattern" not in everything["scan"]["stats"]  # default report unchanged
    cases = [
        # Anchored: "build/" is the directory below the root, not docs/build or a substring.
        (["--exclude", "build/"], ["node_modules/pkg/eicar.js", "src/deep/eicar.com", "top.iso"], 1),
        (["--exclude", "*.iso"], ["build/obj/eicar.o", "node_modules/pkg/eicar.js", "src/deep/eicar.com"], 1),
        (["--exclude", "**/*.iso", "--exclude=node_modules/"], ["build/obj/eicar.o", "src/deep/eicar.com"], 4),
        (["--exclude", "src/*/eicar.com"], ["build/obj/eicar.o", "node_modules/pkg/eicar.js", "top.iso"], 1),
        (["--exclude", "s?c/**"], ["build/obj/eicar.o", "node_modules/pkg/eicar.js", "top.iso"], 2),
        (["--exclude", "[bn]*/"], ["src/deep/eicar.com", "top.iso"], 2),
        (["--exclude", "eicar.com"], ["build/obj/eicar.o", "node_modules/pkg/eicar.js", "src/deep/eicar.com",
                                      "top.iso"], 0),
    ]
    for options, findings, skipped in cases:
        report = scan(run, tmp_path, tree, *options)
        assert relative_findings(report, tree) == findings, options
        assert json.loads(report)["scan"]["stats"]["skipped_by_pattern"] == skipped, options


def test_exclude_from_file_and_bad_patterns(run, tmp_path, tree):
    patterns = tmp_path / "patterns"
    patterns.write_text("# generated trees\n\nbuild/\r\n   \nnode_modules/\n")
    report = scan(run, tmp_path, tree, "--exclude-from", patterns, "--exclude", "*.iso")
    assert relative_findings(report, tree) == ["src/deep/eicar.com"]
    assert json.loads(report)["scan"]["stats"]["skipped_by_pattern"] == 3

    patterns.write_text("ok/\n[unclosed\n")
    for options in (["--exclude", "[unclosed"], ["--exclude-from", patterns], ["--exclude", ""]):
        for command in ("check", "watch"):
            result = run("--state-dir", tmp_path / "state", command, tree, *options)
            assert (result.returncode, result.stdout) == (2, ""), options
            lines = result.stderr.splitlines()
            assert lines[0].startswith(f"usage: pellor-tessel {command}")
            assert lines[-1].startswith(f"pellor-tessel {command}: error: argument --exclude"), lines[-1]
    result = run("check", tree, "--exclude-from", patterns)
    assert f"{patterns} line 2: " in result.stderr.splitlines()[-1]


def test_size_suffixes(run, tmp_path, tree):
    (tree / "big.bin").write_bytes(b"\0" * (2 << 10))
    stats = json.loads(scan(run, tmp_path, tree, "--max-file-bytes", "1K", "--chunk-bytes", "4K"))["scan"]["stats"]
    assert stats["skipped_too_large"] == 1
    assert json.loads(scan(run, tmp_path, tree, "--max-file-bytes=2k"))["scan"]["stats"]["skipped_too_large"] == 0


def test_exclude_takes_one_pattern_per_option(run, tmp_path, tree):
    """The usage line shows --exclude once per value, and a second pattern given to one --exclude
    is refused instead of being scanned as a path that does not exist."""
    usage = run("check", "--help").stdout
    assert "[--exclude PATTERN]..." in usage and "PATTERN ..." not in usage
    common = ("--state-dir", tmp_path / "state", "check", "--exclude", "*.iso")
    refused = run(*common, "**/*.gz", tree)
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr.splitlines()[-1] == (
        "pellor-tessel check: error: argument paths: **/*.gz does not exist and looks like a pattern; "
        "give --exclude once for each pattern")
    assert not (tmp_path / "state").exists()
    # Repeated as intended, both patterns apply.
    both = json.loads(run(*common, "--exclude", "**/*.js", tree, "--json").stdout)
    assert relative_findings(json.dumps(both), tree) == ["build/obj/eicar.o", "src/deep/eicar.com"]


def test_archives_are_not_unpacked(run, tmp_path):
    """As the documentation says: the bytes are matched as stored, so a deflated copy of the test
    file is not found while a stored one is."""
    import zipfile
    folder = tmp_path / "archives"
    folder.mkdir()
    for name, compression in (("deflated.zip", zipfile.ZIP_DEFLATED), ("stored.zip", zipfile.ZIP_STORED)):
        with zipfile.ZipFile(folder / name, "w", compression) as archive:
            archive.writestr("eicar.com", TEST_FILE)
    report = json.loads(run("--state-dir", tmp_path / "state", "check", folder, "--json").stdout)
    assert [f["path"] for f in report["scan"]["findings"]] == [str(folder / "stored.zip")]
