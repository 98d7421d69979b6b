"""check and watch with --archives: the test file found in every format and nesting, the bombs
and damaged archives stopped by their bounds, the confined reader refusing files and the
network, reports that name the member and stay the same for any thread count, and quarantine
of the whole container."""
import json
import os
import signal
import socket
import subprocess
import tarfile
import time

import pytest

import archive_samples as samples
from archive_samples import TEST_FILE
from conftest import read_bytes


def check(run, state_dir, *args, **kw):
    result = run("--state-dir", state_dir, "check", "--json", *args, **kw)
    return result, json.loads(result.stdout)


def member_findings(report):
    return {(f["path"], tuple(f["member"]["chain"])): f for f in report["scan"]["findings"]
            if "member" in f}


def write(directory, items):
    directory.mkdir(parents=True, exist_ok=True)
    for name, data, *_ in items:
        (directory / name).write_bytes(data)
    return directory


def test_test_file_found_in_every_format_and_nesting(run, state_dir, tmp_path):
    tree = write(tmp_path / "tree", samples.formats())
    (tree / "plain.txt").write_text("nothing here\n")
    result, report = check(run, state_dir, "--archives", tree)
    assert result.returncode == 1, result.stderr
    assert report["scan"]["issues"] == []
    found = member_findings(report)
    for name, _, chain in samples.formats():
        path = str(tree / name)
        finding = found.get((path, tuple(chain)))
        assert finding is not None, (name, sorted(found))
        assert finding["member"]["sha256"] == "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f"
        assert finding["member"]["size"] == 68
        assert [m["id"] for m in finding["matches"]] == ["builtin:eicar-test-file",
                                                        "builtin:eicar-test-file-sha256"]
        # The finding's own digest and size are the container file's.
        assert finding["size"] == (tree / name).stat().st_size
    stats = report["scan"]["stats"]
    assert stats["archives_inspected"] == len(samples.formats())
    assert stats["files_hashed"] == len(samples.formats()) + 1
    assert stats["archive_members_inspected"] >= len(samples.formats())


def test_without_archives_reports_stay_as_they_were(run, state_dir, tmp_path):
    tree = write(tmp_path / "tree", samples.formats()[:1] + samples.damaged()[:1])
    result, report = check(run, state_dir, tree)
    assert result.returncode == 0, result.stderr
    assert report["scan"]["findings"] == [] and report["scan"]["issues"] == []
    assert "archives_inspected" not in report["scan"]["stats"]
    text = run("--state-dir", state_dir, "check", tree)
    assert "Archives:" not in text.stdout


@pytest.mark.parametrize("name,make,reason", [
    ("petabyte.zip", samples.petabyte_bomb, "containers nested too deep: 0.zip!/0.zip!/0.zip"),
    ("quine-like.zip", samples.deep_nesting, "containers nested too deep"),
    ("overlap.zip", samples.overlapping_bomb, "f000"),
    ("ratio.zip", samples.ratio_bomb, "compression ratio above the bound: zeros.bin"),
    ("empty-members.tar.gz", samples.many_empty_members, "too many members"),
])
def test_bombs_end_at_their_bounds(run, state_dir, tmp_path, name, make, reason):
    tree = write(tmp_path / "tree", [(name, make())])
    result, report = check(run, state_dir, "--archives", tree)
    assert result.returncode == 2, result.stderr
    assert report["outcome"] == "incomplete"
    issues = report["scan"]["issues"]
    assert [(i["path"], i["code"]) for i in issues] == [(str(tree / name), "archive_incomplete")]
    assert reason in issues[0]["message"]
    assert report["scan"]["stats"]["archive_members_inspected"] <= 10000


@pytest.mark.parametrize("name,data,words", samples.damaged())
def test_damaged_archives_are_incomplete(run, state_dir, tmp_path, name, data, words):
    tree = write(tmp_path / "tree", [(name, data)])
    result, report = check(run, state_dir, "--archives", tree)
    assert result.returncode == 2, result.stderr
    issues = report["scan"]["issues"]
    assert [i["code"] for i in issues] == ["archive_incomplete"]
    assert words in issues[0]["message"]


def test_byte_and_member_size_bounds(run, state_dir, tmp_path):
    big = bytes(range(256)) * 12000  # about 3 MB, barely compressible by tar
    tree = write(tmp_path / "tree", [("big.tar", samples.tar_bytes([("a.bin", big), ("b.bin", big)]))])
    result, report = check(run, state_dir, "--archives", "--archive-max-bytes", "4000000", tree)
    assert result.returncode == 2
    assert "too many uncompressed bytes" in report["scan"]["issues"][0]["message"]
    # A member above --max-file-bytes is not read (the container itself is within it).
    tree2 = write(tmp_path / "tree2", [("one.tar.gz", samples.tar_bytes([("a.bin", big)], compression="gz"))])
    result, report = check(run, state_dir, "--archives", "--max-file-bytes", "2000000", tree2)
    assert result.returncode == 2
    assert report["scan"]["issues"][0]["message"] == "member above the size bound: a.bin"


def test_confinement_refuses_files_and_the_network(run, state_dir, tmp_path):
    tree = write(tmp_path / "tree", [("a.zip", samples.zip_bytes([("clean.txt", b"hello")]))])
    # A reader that could open this file would send the test file as a member: a finding.
    secret = tmp_path / "outside.com"
    secret.write_bytes(TEST_FILE)
    result, report = check(run, state_dir, "--archives", tree,
                           extra_env={"PELLOR_TESSEL_ARCHIVE_PROBE": f"open:{secret}"})
    assert result.returncode == 2
    assert report["scan"]["findings"] == []
    [issue] = report["scan"]["issues"]
    assert issue["code"] == "archive_incomplete"
    assert issue["message"].startswith("refused by the reader's confinement: open ")
    assert "Operation not permitted" in issue["message"]

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.setblocking(False)
    port = listener.getsockname()[1]
    try:
        result, report = check(run, state_dir, "--archives", tree,
                               extra_env={"PELLOR_TESSEL_ARCHIVE_PROBE": f"connect:127.0.0.1:{port}"})
        assert result.returncode == 2
        [issue] = report["scan"]["issues"]
        assert issue["message"].startswith("refused by the reader's confinement: socket: ")
        # The scan has ended: a connection the reader made would be waiting here.
        with pytest.raises(BlockingIOError):
            listener.accept()
    finally:
        listener.close()


def sanitized_build():
    cache = os.path.join(os.environ.get("PELLOR_TESSEL_BUILD_DIR", ""), "CMakeCache.txt")
    return os.path.exists(cache) and "PT_SANITIZE:BOOL=ON" in open(cache).read()


def test_the_reader_cannot_take_more_memory_than_its_bound(run, state_dir, tmp_path):
    if sanitized_build():
        pytest.skip("sanitizer builds run the reader without its address-space bound")
    tree = write(tmp_path / "tree", [("a.zip", samples.zip_bytes([("clean.txt", b"hello")]))])
    result, report = check(run, state_dir, "--archives", tree,
                           extra_env={"PELLOR_TESSEL_ARCHIVE_PROBE": "allocate"})
    assert result.returncode == 2
    [issue] = report["scan"]["issues"]
    assert issue["message"] == "refused by the reader's confinement: allocating 2 GiB: out of memory"


@pytest.mark.parametrize("probe,message", [
    ("crash", "the archive reader crashed (signal 4)"),
    ("garbage", "the archive reader sent malformed data (unknown frame)"),
])
def test_a_failing_reader_leaves_each_container_incomplete_and_the_scan_goes_on(run, state_dir, tmp_path,
                                                                               probe, message):
    zipped = samples.zip_bytes([("eicar.com", TEST_FILE)])
    tree = write(tmp_path / "tree", [("a.zip", zipped), ("b.zip", zipped), ("plain.com", TEST_FILE)])
    result, report = check(run, state_dir, "--archives", "--threads", "1", tree,
                           extra_env={"PELLOR_TESSEL_ARCHIVE_PROBE": probe})
    assert result.returncode == 2
    assert [f["path"] for f in report["scan"]["findings"]] == [str(tree / "plain.com")]
    # Each container got a new reader, and met the same end.
    assert [(i["path"], i["code"], i["message"]) for i in report["scan"]["issues"]] == [
        (str(tree / n), "archive_incomplete", message) for n in ("a.zip", "b.zip")]


def test_report_is_the_same_for_every_thread_count(run, state_dir, tmp_path):
    items = []
    for i in range(12):
        items += [(f"{i:02d}-{name}", data) for name, data, _ in samples.formats()[:6]]
        items += [(f"{i:02d}-bad.zip", samples.damaged()[0][1])]
    tree = write(tmp_path / "tree", items)
    reports = []
    for threads in ("1", "3", "8"):
        result, report = check(run, state_dir, "--archives", "--threads", threads, tree)
        assert result.returncode == 2
        reports.append({k: report["scan"][k] for k in ("findings", "issues", "stats")})
    assert reports[0] == reports[1] == reports[2]
    chains = [f["member"]["chain"] for f in reports[0]["findings"] if "member" in f
              and f["path"].endswith("00-deflated.zip")]
    assert chains == [["dir/eicar.com"]]


def test_members_in_archive_order_and_console_form(run, state_dir, tmp_path):
    zipped = samples.zip_bytes([("z/last!.com", TEST_FILE), ("a/first.com", TEST_FILE + b"\n"),
                                ("line\nbreak.com", TEST_FILE)])
    tree = write(tmp_path / "tree", [("order.zip", zipped)])
    result, report = check(run, state_dir, "--archives", tree)
    assert [f["member"]["chain"] for f in report["scan"]["findings"]] == [
        ["z/last!.com"], ["a/first.com"], ["line\nbreak.com"]]
    text = run("--state-dir", state_dir, "check", "--archives", tree)
    lines = [l for l in text.stdout.splitlines() if l.startswith("MATCH")]
    assert lines[0] == f"MATCH [HIGH] {tree / 'order.zip'} [in archive: z/last\\x21.com] " \
                       "(builtin:eicar-test-file, builtin:eicar-test-file-sha256)"
    assert "[in archive: line\\x0abreak.com]" in lines[2]
    assert "Archives: read 1 archive(s), 3 member(s)." in text.stdout


def test_quarantine_moves_the_whole_container_once(run, state_dir, tmp_path):
    zipped = samples.zip_bytes([("one.com", TEST_FILE), ("two.com", TEST_FILE)])
    tree = write(tmp_path / "tree", [("two.zip", zipped)])
    result, report = check(run, state_dir, "--archives", "--quarantine", tree)
    assert result.returncode == 1, result.stderr
    assert len(report["scan"]["findings"]) == 2
    [attempt] = report["quarantine"]
    assert attempt["state"] == "quarantined"
    assert attempt["original_path"] == str(tree / "two.zip")
    assert not (tree / "two.zip").exists()
    restored = run("--state-dir", state_dir, "quarantine", "restore", attempt["id"])
    assert restored.returncode == 0, restored.stderr
    assert (tree / "two.zip").read_bytes() == zipped


def test_watch_reads_containers_again_at_every_reconciliation(binary, env, state_dir, tmp_path):
    """Files unchanged since their last read keep their verdicts in a watch; a container's
    verdict is its members', so it is read again and its member found every time."""
    tree = write(tmp_path / "tree", [("a.zip", samples.zip_bytes([("eicar.com", TEST_FILE)])),
                                     ("plain.txt", b"hello")])
    # Files changed in the last two seconds before a read are never remembered: let them age.
    while time.time() - (tree / "a.zip").stat().st_ctime < 3:
        time.sleep(0.1)
    proc = subprocess.Popen([str(binary), "--state-dir", str(state_dir), "watch", str(tree), "--archives",
                             "--backend", "polling", "--reconcile-seconds", "0.3", "--json-lines"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    passes = []
    try:
        deadline = time.monotonic() + 60
        while len(passes) < 3 and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            record = json.loads(line)
            if record["event"] == "scan_completed" and record["scan"]["roots"] == [str(tree)]:
                passes.append(record["scan"])
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=60)
    assert len(passes) == 3
    for scan in passes:
        assert [f["member"]["chain"] for f in scan["findings"]] == [["eicar.com"]]
        assert scan["stats"]["archives_inspected"] == 1


def test_watch_with_archives_finds_members(binary, env, state_dir, tmp_path):
    tree = write(tmp_path / "tree", [("a.tar.gz", samples.tar_bytes([("x/eicar.com", TEST_FILE)],
                                                                    compression="gz"))])
    proc = subprocess.run([str(binary), "--state-dir", str(state_dir), "watch", str(tree), "--archives",
                           "--backend", "polling", "--duration-seconds", "0.5", "--json-lines"],
                          capture_output=True, text=True, env=env, timeout=120)
    records = [json.loads(line) for line in proc.stdout.splitlines()]
    baseline = next(r for r in records if r["event"] == "scan_completed")
    [finding] = baseline["scan"]["findings"]
    assert finding["member"]["chain"] == ["x/eicar.com"]
    assert baseline["scan"]["stats"]["archives_inspected"] == 1


def helpers_of(pid):
    """Archive reader processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                args = cmdline.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        if parent == pid and b"--archive-reader-helper" in args:
            found.append(int(entry))
    return found


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_interrupt_while_the_reader_reads_ends_it(binary, env, state_dir, tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    # A tar with one member of 900 MiB of zeros, sparse on disk: the reader is busy for a while.
    size = 900 << 20
    header = bytearray(samples.tar_bytes([("big.bin", b"")], tarfile.USTAR_FORMAT)[:512])
    header[124:136] = b"%011o\0" % size
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    with open(tree / "big.tar", "wb") as handle:
        handle.write(header)
        handle.truncate(512 + size + 1024)
    proc = subprocess.Popen([str(binary), "--state-dir", str(state_dir), "check", "--archives",
                             "--max-file-bytes", str(2 << 30), str(tree)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    helpers = []
    while time.monotonic() < deadline:
        helpers = helpers_of(proc.pid)
        if helpers and read_bytes(helpers[0]) > (64 << 20):
            break
        time.sleep(0.05)
    assert helpers, "the reader never started"
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130
    assert err == "Interrupted.\n"
    # The reader was ended and reaped with the scan.
    assert not os.path.exists(f"/proc/{helpers[0]}")
