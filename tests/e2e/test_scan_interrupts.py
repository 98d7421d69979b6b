"""Interrupts reach every part of a scan, and kernel interfaces that look like regular files
are never read (reading the kernel log consumes it, and such a read may wait forever)."""
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import read_bytes


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_interrupt_while_files_are_read(binary, env, state_dir, tmp_path, signum):
    tree = tmp_path / "tree"
    for d in range(4):
        (tree / f"d{d}").mkdir(parents=True)
        # Sparse files cost no disk but take many seconds to hash: every reader is busy when
        # the signal comes.
        for i in range(4):
            with open(tree / f"d{d}" / f"f{i}", "wb") as handle:
                handle.truncate(2 << 30)
    proc = subprocess.Popen([str(binary), "--state-dir", str(state_dir), "check", str(tree),
                             "--max-file-bytes", str(16 << 30)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Signal only once the scan reads files (its handlers are in place by then), however
    # slowly a loaded machine starts the program.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and read_bytes(proc.pid) < (64 << 20):
        time.sleep(0.05)
    proc.send_signal(signum)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 130
    assert err == "Interrupted.\n"
    assert out == ""


@pytest.mark.skipif(os.geteuid() != 0 or not os.access("/proc/kmsg", os.R_OK),
                    reason="reading the kernel log needs root")
def test_kernel_log_is_counted_not_read(run, state_dir):
    # Before, this read waited for kernel messages with signals ignored and consumed them.
    result = run("--state-dir", str(state_dir), "check", "--json", "/proc/kmsg", timeout=30)
    assert result.returncode == 0, result.stderr
    stats = json.loads(result.stdout)["scan"]["stats"]
    assert stats["skipped_special"] == 1
    assert stats["files_hashed"] == 0


def test_kernel_interface_trees_are_counted_not_read(run, state_dir):
    if not os.path.isdir("/proc/sys/kernel"):
        pytest.skip("no /proc")
    result = run("--state-dir", str(state_dir), "check", "--json", "/proc/sys/kernel", timeout=60)
    stats = json.loads(result.stdout)["scan"]["stats"]
    assert stats["files_hashed"] == 0
    assert stats["skipped_special"] > 10


def test_interrupt_while_an_option_file_is_read(binary, env, state_dir, tmp_path):
    # An exclusion file that is a FIFO whose writer sends nothing: the read waits until Ctrl-C.
    fifo = tmp_path / "patterns"
    os.mkfifo(fifo)
    writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # a writer, so the read does not end
    try:
        proc = subprocess.Popen([str(binary), "--state-dir", str(state_dir), "check",
                                 "--exclude-from", str(fifo), str(tmp_path)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not waits_on(proc.pid, fifo):
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
    finally:
        os.close(writer)
    assert proc.returncode == 130
    assert err == "Interrupted.\n"
    assert out == ""


def waits_on(pid: int, path) -> bool:
    """Whether the process has the file open and sleeps."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
        opened = any(os.readlink(f"/proc/{pid}/fd/{fd}") == str(path) for fd in fds)
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return opened and state == "S"
