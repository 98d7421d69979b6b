"""Where check takes what it scans from besides the named paths: --files-from lists (lines, or
NUL-separated with --null, from a file or standard input) and standard input itself as one
file ("-")."""
import hashlib
import json
import os
import subprocess

import pytest

TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "sub").mkdir(parents=True)
    (root / "clean.txt").write_bytes(b"clean\n")
    (root / "sub" / "eicar.com").write_bytes(TEST_FILE)
    (root / "with\nnewline.com").write_bytes(TEST_FILE)
    return root


def check_json(run, state_dir, *args, input=None):
    result = run("--state-dir", state_dir, "check", "--json", *args, input=input)
    return result.returncode, json.loads(result.stdout)


def test_files_from_lists_add_to_the_named_paths(run, state_dir, tree, tmp_path):
    listing = tmp_path / "list.txt"
    # A Windows-made list (CRLF) and empty lines; a missing path is that root's issue.
    listing.write_bytes(f"{tree / 'sub'}\r\n\n{tree / 'missing'}\n".encode())
    code, report = check_json(run, state_dir, tree / "clean.txt", "--files-from", listing)
    assert code == 2
    scan = report["scan"]
    assert scan["roots"] == [str(tree / "clean.txt"), str(tree / "sub"), str(tree / "missing")]
    assert [f["path"] for f in scan["findings"]] == [str(tree / "sub" / "eicar.com")]
    assert [(i["path"], i["code"]) for i in scan["issues"]] == [(str(tree / "missing"), "root_unreadable")]
    assert scan["stats"]["files_hashed"] == 2

    # Standard input, NUL-separated as find -print0 writes it: a name with a line feed survives,
    # and nothing is stripped from a name.
    names = [tree / "with\nnewline.com", tree / "clean.txt"]
    code, report = check_json(run, state_dir, "--files-from", "-", "--null",
                              input="".join(f"{n}\0" for n in names))
    assert code == 1
    assert report["scan"]["roots"] == [str(n) for n in names]
    assert [f["path"] for f in report["scan"]["findings"]] == [str(names[0])]

    # Read as lines, the name with a line feed falls apart into two paths that do not exist.
    result = run("--state-dir", state_dir, "check", "--files-from", "-", input=f"{names[0]}\n")
    assert result.returncode == 2
    assert "root_unreadable" in result.stderr


def test_an_empty_list_scans_nothing_rather_than_the_current_directory(run, state_dir, tree):
    result = run("--state-dir", state_dir, "check", "--files-from", "-", input="\n\n", cwd=tree)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "error: at least one scan path is required\n"


def run_bytes(binary, env, *args, data, cwd=None):
    result = subprocess.run([str(binary), *map(str, args)], input=data, capture_output=True, env=env, timeout=60,
                            cwd=cwd)
    return result.returncode, result.stdout, result.stderr


def test_standard_input_is_scanned_as_one_file_named_dash(binary, env, state_dir, tree):
    common = ("--state-dir", state_dir, "check")
    code, out, err = run_bytes(binary, env, *common, "-", data=TEST_FILE)
    assert (code, err) == (1, b"")
    assert b"MATCH [HIGH] - (builtin:eicar-test-file, builtin:eicar-test-file-sha256)\n" in out

    # With named paths: "-" keeps its place among the roots, findings are ordered by path.
    # The test string straddles two reads of the smallest chunk size.
    data = b"\0" * 4090 + TEST_FILE + b"tail"
    code, out, _ = run_bytes(binary, env, *common, tree / "clean.txt", "-", tree / "sub", "--json",
                             "--chunk-bytes", "4096", data=data)
    assert code == 1
    scan = json.loads(out)["scan"]
    assert scan["roots"] == [str(tree / "clean.txt"), "-", str(tree / "sub")]
    assert [(f["path"], f["size"], [m["id"] for m in f["matches"]]) for f in scan["findings"]] == [
        ("-", len(data), ["builtin:eicar-test-file"]),
        (str(tree / "sub" / "eicar.com"), len(TEST_FILE), ["builtin:eicar-test-file", "builtin:eicar-test-file-sha256"]),
    ]
    assert scan["findings"][0]["sha256"] == hashlib.sha256(data).hexdigest()
    assert (scan["stats"]["roots_requested"], scan["stats"]["files_hashed"]) == (3, 3)

    # The size bound counts the bytes read: exactly the bound is inspected, one more is skipped.
    bound = str(len(TEST_FILE))
    code, out, _ = run_bytes(binary, env, *common, "-", "--json", "--max-file-bytes", bound, data=TEST_FILE)
    assert (code, json.loads(out)["scan"]["stats"]["skipped_too_large"]) == (1, 0)
    code, out, _ = run_bytes(binary, env, *common, "-", "--json", "--max-file-bytes", bound, data=TEST_FILE + b"!")
    report = json.loads(out)
    assert (code, report["scan"]["findings"], report["scan"]["stats"]["skipped_too_large"]) == (0, [], 1)

    # A file called "-" is still reachable as ./-.
    (tree / "-").write_bytes(TEST_FILE)
    code, out, _ = run_bytes(binary, env, *common, "./-", "--json", data=b"", cwd=tree)
    assert code == 1
    assert [f["path"] for f in json.loads(out)["scan"]["findings"]] == [str(tree / "-")]


@pytest.mark.parametrize("args, error", [
    (["-", "--quarantine"], "argument --quarantine: not allowed with - (standard input is no file to move)"),
    (["-", "-"], "argument paths: standard input (-) can be scanned only once"),
    (["-", "--files-from", "-"], "argument --files-from: standard input (-) can be read only once"),
    (["--null"], "argument --null: only with --files-from"),
    (["--files-from", "/nonexistent/list"],
     "argument --files-from: cannot read /nonexistent/list: No such file or directory"),
    (["--files-from", "-", "--files-from", "-"], "argument --files-from: standard input (-) can be read only once"),
])
def test_path_source_usage_errors(run, state_dir, args, error):
    result = run("--state-dir", state_dir, "check", *args, "--json", input="")
    assert (result.returncode, result.stdout) == (2, "")
    lines = result.stderr.splitlines()
    assert lines[0].startswith("usage: pellor-tessel check")
    assert lines[-1] == f"pellor-tessel check: error: {error}"
    assert not os.path.exists(state_dir)
