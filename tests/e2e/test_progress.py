"""The progress line: drawn on standard error only when it is a terminal (tested through a
pseudo-terminal), erased before the summary, and never written to pipes, files or JSON runs."""
import fcntl
import json
import os
import pty
import re
import signal
import struct
import subprocess
import termios

TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def run_on_terminal(binary, env, *args, columns=100, interrupt=False):
    """Runs the program with standard error on a pseudo-terminal of the given width and standard
    output on a pipe; returns (exit code, stdout text, bytes the terminal received). With
    interrupt, sends Ctrl-C's signal once the first progress frame has arrived."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    process = subprocess.Popen([str(binary), *map(str, args)], stdout=subprocess.PIPE, stderr=terminal,
                               stdin=subprocess.DEVNULL, env=env)
    os.close(terminal)
    received = b""
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the terminal closes when the program ends
            break
        if not chunk:
            break
        received += chunk
        if interrupt and b" files/s, " in received:
            process.send_signal(signal.SIGINT)
            interrupt = False
    stdout = process.stdout.read().decode()
    process.wait(timeout=120)
    os.close(controller)
    return process.returncode, stdout, received


def frames(received: bytes):
    """The progress lines drawn, and what the terminal shows at the end once every carriage
    return has overwritten its line."""
    text = received.decode("utf-8", errors="replace").replace("\r\n", "\n")
    drawn = [part.rstrip(" ") for part in text.split("\r") if part.strip(" ")]
    screen = []
    for line in text.split("\n"):
        shown = ""
        for part in line.split("\r"):
            shown = part + shown[len(part):]
        screen.append(shown.rstrip(" "))
    return drawn, [line for line in screen if line]


def test_check_draws_and_erases_the_progress_line(binary, env, tmp_path):
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "sub" / "eicar.com").write_bytes(TEST_FILE)
    (tree / "data.bin").write_bytes(os.urandom(1 << 20))
    code, stdout, received = run_on_terminal(binary, env, "--state-dir", tmp_path / "state", "check", tree,
                                             columns=72)
    assert code == 1
    drawn, screen = frames(received)
    assert drawn, received
    for line in drawn:
        assert re.match(r"\d+ files, [\d.]+ [kMGTP]?B, \d+ match(es)? \| \d+ files/s, [\d.]+ MB/s \| \d+:\d\d", line), line
        assert len(line) <= 71
    # Erased before the summary: nothing of it is left on the screen, the summary is untouched.
    assert screen == []
    assert stdout.splitlines()[1] == "Hashed 2 file(s), 1048644 byte(s); matched 1 file(s); operational issues 0."


def test_interrupt_leaves_only_its_message(binary, env, tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    with open(tree / "sparse.bin", "wb") as f:  # slow enough to be interrupted while reading
        f.truncate(16 << 30)
    code, stdout, received = run_on_terminal(binary, env, "--state-dir", tmp_path / "state", "check", tree,
                                             "--max-file-bytes", "16G", "--threads", "1", interrupt=True)
    assert code == 130, received
    assert frames(received)[1] == ["Interrupted."]
    assert stdout == ""


def test_no_progress_line_unless_asked_for_on_a_terminal(binary, env, tmp_path, run):
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "a.txt").write_text("hello\n")
    state = tmp_path / "state"
    for extra in (["--no-progress"], ["--json"]):
        code, stdout, received = run_on_terminal(binary, env, "--state-dir", state, "check", tree, *extra)
        assert code == 0, extra
        assert received == b"", extra
    json.loads(stdout)
    # Standard error a pipe or a file: nothing but what the command prints anyway.
    assert run("--state-dir", state, "check", tree).stderr == ""
    with open(tmp_path / "err.txt", "w") as err:
        subprocess.run([str(binary), "--state-dir", state, "check", tree], stdout=subprocess.DEVNULL, stderr=err,
                       env=env, check=True)
    assert (tmp_path / "err.txt").read_text() == ""


def test_watch_draws_the_line_during_its_passes_only(binary, env, tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "eicar.com").write_bytes(TEST_FILE)
    (tree / "data.bin").write_bytes(os.urandom(1 << 20))
    common = ("--state-dir", tmp_path / "state", "watch", tree, "--backend", "polling", "--duration-seconds", "1.5")
    code, stdout, received = run_on_terminal(binary, env, *common)
    assert code == 1, stdout
    drawn, screen = frames(received)
    assert drawn and all(" files/s, " in line for line in drawn), received
    assert screen == []  # erased after the pass, before the findings were printed
    assert any(line.startswith("MATCH [HIGH] ") for line in stdout.splitlines())
    for extra in (["--json-lines"], ["--quiet"], ["--no-progress"]):
        code, _, received = run_on_terminal(binary, env, *common, *extra)
        assert (code, received) == (1, b""), extra
