"""Races and resource limits of the scanner, end to end: entries swapped for links, FIFOs or other
files while a scan runs; trees that stress the walk (very deep, odd names, very wide); sparse,
growing and device files. Nothing may be followed, block, crash or produce invalid output. Peak
memory of the big trees is measured and held to generous bounds (no timing assertions).

PT_RACES_FULL=1 widens the flat directory to 1,000,000 entries."""
import ctypes
import json
import os
import pathlib
import resource
import subprocess
import threading

import pytest

TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
FULL = os.environ.get("PT_RACES_FULL") == "1"
SWAP_CODES = {"file_open_failed", "file_changed_before_scan", "entry_unreadable", "file_changed_during_scan"}


def check_json(run, state_dir, *roots, timeout=120, extra=()):
    result = run("--state-dir", state_dir, "check", *roots, "--json", *extra, timeout=timeout)
    # The document must be valid UTF-8 JSON whatever the names in the tree.
    report = json.loads(result.stdout.encode("utf-8", "strict"))
    return result, report


def children_peak_rss_mib():
    """Peak resident size of the largest child waited for so far (Linux reports KiB)."""
    return resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024


def run_measured(binary, env, args, timeout):
    """Runs the program in a fresh child of a helper process so its peak RSS is its own."""
    script = (
        "import resource, subprocess, sys, json\n"
        "r = subprocess.run(sys.argv[1:], capture_output=True)\n"
        "peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss\n"
        "sys.stdout.buffer.write(json.dumps({'rc': r.returncode, 'peak_kib': peak,"
        " 'stderr': r.stderr.decode('utf-8', 'replace')[-2000:]}).encode() + b'\\n' + r.stdout)\n"
    )
    out = subprocess.run(["/usr/bin/python3", "-c", script, str(binary), *map(str, args)],
                         capture_output=True, env=env, timeout=timeout).stdout
    head, _, body = out.partition(b"\n")
    meta = json.loads(head)
    return meta, body


# ---------------------------------------------------------------------------------------------
# Swaps while scanning.

def test_entries_swapped_while_scanning_are_never_followed_and_never_block(run, tmp_path, state_dir):
    outside = tmp_path / "outside.com"
    outside.write_bytes(TEST_FILE)  # reachable only through a link, which must not be followed
    root = tmp_path / "tree"
    root.mkdir()
    names = [f"f{i:03d}" for i in range(200)]
    for name in names:
        (root / name).write_bytes(b"clean content " * 64)
    spare = tmp_path / "spare"
    spare.mkdir()

    # Each name has a partner outside the tree (a link to the test file, a FIFO or another
    # regular file); the two are exchanged atomically in a tight loop, so every listing, status
    # and open of the scan can meet either.
    for i, name in enumerate(names):
        partner = spare / name
        kind = i % 3
        if kind == 0:
            os.symlink(outside, partner)
        elif kind == 1:
            os.mkfifo(partner)
        else:
            partner.write_bytes(b"another clean file " * (i % 7 + 1))
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2

    stop = threading.Event()
    swaps = [0]

    def swapper():
        encoded = [(os.fsencode(root / n), os.fsencode(spare / n)) for n in names]
        while not stop.is_set():
            for a, b in encoded:
                if libc.renameat2(at_fdcwd, a, at_fdcwd, b, rename_exchange) != 0:
                    raise OSError(ctypes.get_errno(), "renameat2")
            swaps[0] += len(encoded)

    thread = threading.Thread(target=swapper, daemon=True)
    thread.start()
    seen_codes = set()
    seen = {"skipped_symlinks": 0, "skipped_special": 0, "files_hashed": 0}
    try:
        for _ in range(20):
            # A FIFO opened for reading would block forever: the timeout is the assertion.
            result, report = check_json(run, state_dir, root, timeout=60)
            assert result.returncode in (0, 2), result.stderr
            assert report["scan"]["findings"] == [], "a link was followed"
            codes = {issue["code"] for issue in report["scan"]["issues"]}
            assert codes <= SWAP_CODES, codes
            assert result.returncode == (2 if codes else 0)
            seen_codes |= codes
            for key in seen:
                seen[key] += report["scan"]["stats"][key]
    finally:
        stop.set()
        thread.join(10)
    assert swaps[0] > 0
    print(f"swaps: {swaps[0]}, issue codes seen: {sorted(seen_codes)}, counters: {seen}")


# ---------------------------------------------------------------------------------------------
# Trees that stress the walk.

def _make_deep(root: pathlib.Path, depth: int):
    """A chain of depth nested directories built relative to directory handles (the full path is
    far beyond PATH_MAX), with the test file at the bottom."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            child = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
        bottom = os.open("bottom.com", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=fd)
        os.write(bottom, TEST_FILE)
        os.close(bottom)
    finally:
        os.close(fd)


def _remove_deep(root: pathlib.Path):
    # rm walks relative to handles and copes with paths beyond PATH_MAX.
    subprocess.run(["rm", "-rf", "--one-file-system", str(root)], check=False, timeout=600)


def test_very_deep_tree(binary, env, tmp_path, state_dir):
    root = tmp_path / "deep"
    root.mkdir()
    depth = 100_000
    _make_deep(root, depth)
    try:
        meta, body = run_measured(binary, env, ["--state-dir", state_dir, "check", root, "--json"], timeout=1800)
        assert meta["rc"] in (1, 2), meta["stderr"]
        report = json.loads(body.decode("utf-8", "strict"))
        stats = report["scan"]["stats"]
        # Paths past PATH_MAX may be reported as issues, but never silently dropped: either the
        # bottom file was found or the walk said what it could not reach.
        assert report["scan"]["findings"] or report["scan"]["issues"]
        assert stats["errors"] == len(report["scan"]["issues"])
        peak_mib = meta["peak_kib"] / 1024
        print(f"deep tree ({depth} levels): peak RSS {peak_mib:.1f} MiB, "
              f"{len(report['scan']['findings'])} findings, {len(report['scan']['issues'])} issues")
        assert peak_mib < 2048
    finally:
        _remove_deep(root)


def test_odd_names(run, tmp_path, state_dir):
    root = tmp_path / "names"
    root.mkdir()
    rootb = os.fsencode(root)
    # Two more matching names that the old private-use representation confused: a real
    # U+10FFA9 character and the undecodable byte A9.
    names = [b"bad-\xff\xfe-utf8", b"bad-n\xf4\x8f\xbe\xa9.com", b"bad-n\xa9.com", b"line\nfeed",
             b"cr\rreturn", b"x" * 255, "é-composed".encode(), b"\xc3", b"tab\tname", b"-dash",
             b" lead-space"]
    for name in names:
        with open(os.path.join(rootb, name), "wb") as handle:
            handle.write(TEST_FILE if name.startswith(b"bad-") else b"clean")
    sub = os.path.join(rootb, b"d" * 255)
    os.mkdir(sub)
    with open(os.path.join(sub, b"\xff" * 255), "wb") as handle:
        handle.write(TEST_FILE)
    result, report = check_json(run, state_dir, root)
    assert result.returncode == 1, result.stderr
    assert report["scan"]["issues"] == []
    assert report["scan"]["stats"]["files_hashed"] == len(names) + 1
    # Non-UTF-8 bytes travel as \udcXX escapes, which read back to the exact bytes.
    found = sorted(os.fsencode(f["path"]) for f in report["scan"]["findings"])
    matching = [os.path.join(rootb, n) for n in names if n.startswith(b"bad-")]
    assert found == sorted(matching + [os.path.join(sub, b"\xff" * 255)])
    text = run("--state-dir", state_dir, "check", root)
    assert text.returncode == 1
    # Quarantine and restore of those names round-trip to the same bytes on disk.
    quarantined = run("--state-dir", state_dir, "check", root, "--quarantine", "--json")
    assert quarantined.returncode == 1, quarantined.stderr
    assert not os.path.exists(os.path.join(rootb, b"bad-\xff\xfe-utf8"))
    listing = json.loads(run("--state-dir", state_dir, "quarantine", "list", "--json").stdout)
    for entry in listing["entries"]:
        restored = run("--state-dir", state_dir, "quarantine", "restore", entry["id"], "--json")
        assert restored.returncode == 0, restored.stderr
    for path in matching:
        assert open(path, "rb").read() == TEST_FILE, path
    assert open(os.path.join(sub, b"\xff" * 255), "rb").read() == TEST_FILE


def test_large_flat_directory(binary, env, tmp_path, state_dir):
    count = 1_000_000 if FULL else 50_000
    root = tmp_path / "flat"
    root.mkdir()
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(count):
            os.close(os.open(f"n{i:07d}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=fd))
    finally:
        os.close(fd)
    (root / "zz.com").write_bytes(TEST_FILE)
    meta, body = run_measured(binary, env, ["--state-dir", state_dir, "check", root, "--json"], timeout=3600)
    assert meta["rc"] == 1, meta["stderr"]
    report = json.loads(body)
    assert report["scan"]["stats"]["files_hashed"] == count + 1
    assert report["scan"]["issues"] == []
    peak_mib = meta["peak_kib"] / 1024
    print(f"flat directory ({count} entries): peak RSS {peak_mib:.1f} MiB")
    # A few hundred bytes per name is plenty; 2 KiB per entry plus a base that leaves room for
    # a sanitizer build is generous.
    assert peak_mib < 1024 + count * 2 / 1024


# ---------------------------------------------------------------------------------------------
# Special files.

def test_sparse_huge_file_is_skipped_without_reading(run, tmp_path, state_dir):
    root = tmp_path / "sparse"
    root.mkdir()
    with open(root / "huge.img", "wb") as handle:
        handle.truncate(20 * 1024 ** 3)
    result, report = check_json(run, state_dir, root, timeout=60)
    assert result.returncode == 0, result.stderr
    stats = report["scan"]["stats"]
    assert stats["skipped_too_large"] == 1 and stats["files_hashed"] == 0 and stats["bytes_hashed"] == 0


def test_file_growing_while_read(run, tmp_path, state_dir):
    """A log that keeps growing while it is scanned. The writer is bounded (64 MiB in all), and
    the scanner reads at most the size a file had at open, so every run ends promptly."""
    root = tmp_path / "growing"
    root.mkdir()
    target = root / "log.txt"
    initial, piece, limit = 8 << 20, 64 << 10, 64 << 20
    target.write_bytes(b"x" * initial)
    stop = threading.Event()
    written = [0]

    def grow():
        with open(target, "ab") as handle:
            while not stop.is_set() and written[0] < limit:
                handle.write(b"y" * piece)
                handle.flush()
                written[0] += piece

    thread = threading.Thread(target=grow, daemon=True)
    thread.start()
    try:
        outcomes = set()
        for _ in range(5):
            result, report = check_json(run, state_dir, root, timeout=120,
                                        extra=("--max-file-bytes", str(16 << 30)))
            codes = [i["code"] for i in report["scan"]["issues"]]
            # Growth between listing and opening changes the size the same-file test compares.
            assert codes in ([], ["file_changed_during_scan"], ["file_changed_before_scan"]), codes
            assert result.returncode == (2 if codes else 0)
            assert report["scan"]["stats"]["bytes_hashed"] <= initial + limit
            outcomes.add(tuple(codes))
    finally:
        stop.set()
        thread.join(10)
    assert written[0] <= limit
    print(f"growing file outcomes: {sorted(outcomes)}, bytes written: {written[0]}")


def test_rewrite_that_puts_the_modification_time_back_is_seen(run, tmp_path, state_dir):
    """A writer rewrites the first and the last MiB of a 32 MiB file again and again, each time
    putting the old modification time back with futimens, while the file is scanned. A report
    must carry the digest of one whole version or say that the file changed, never the digest
    of a mix read as if the file had held still."""
    import hashlib
    root = tmp_path / "rewritten"
    root.mkdir()
    target = root / "data.bin"
    size, part = 32 << 20, 1 << 20
    base = bytearray(os.urandom(size))
    base[size // 2:size // 2 + len(TEST_FILE)] = TEST_FILE  # every scan finds it and gives a digest
    versions = []
    for fill in (b"A", b"B"):
        content = bytearray(base)
        content[:part] = fill * part
        content[-part:] = fill * part
        versions.append(hashlib.sha256(content).hexdigest())
        if not target.exists():
            target.write_bytes(content)
    mtime = os.stat(target).st_mtime_ns
    stop = threading.Event()
    rewrites = [0]

    def rewrite():
        fd = os.open(target, os.O_WRONLY)
        try:
            # Bounded, and paced so that the coarsest change-time clock moves between rounds.
            while not stop.wait(0.03) and rewrites[0] < 2000:
                fill = (b"B", b"A")[rewrites[0] % 2] * part
                os.pwrite(fd, fill, 0)
                os.pwrite(fd, fill, size - part)
                os.utime(fd, ns=(mtime, mtime))
                rewrites[0] += 1
        finally:
            os.close(fd)

    thread = threading.Thread(target=rewrite, daemon=True)
    thread.start()
    outcomes = {"whole version": 0, "changed": 0}
    try:
        for _ in range(20):
            result, report = check_json(run, state_dir, root)
            codes = [i["code"] for i in report["scan"]["issues"]]
            assert codes in ([], ["file_changed_during_scan"]), codes
            if codes:
                outcomes["changed"] += 1
                continue
            (finding,) = report["scan"]["findings"]
            assert finding["sha256"] in versions
            outcomes["whole version"] += 1
    finally:
        stop.set()
        thread.join(10)
    assert rewrites[0] > 0
    print(f"rewritten file outcomes: {outcomes}, rewrites: {rewrites[0]}")


@pytest.mark.parametrize("device", ["/dev/null", "/dev/zero"])
def test_device_as_root_is_skipped(run, state_dir, device):
    result, report = check_json(run, state_dir, device, timeout=30)
    assert result.returncode == 0, result.stderr
    stats = report["scan"]["stats"]
    assert stats["skipped_special"] == 1 and stats["files_hashed"] == 0
    assert report["scan"]["issues"] == []
