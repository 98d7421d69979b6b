"""Shell completions and man pages: each completion script loaded in its own shell completes a
command and an option, and every option the programs' help lists is in the completions and in
the man page sources."""
import os
import pathlib
import pty
import re
import select
import shutil
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
COMPLETIONS = REPO / "completions"
MAN_SOURCES = REPO / "docs" / "man"
MAIN_COMMANDS = [[], ["check"], ["scan"], ["watch"], ["protect"], ["update"], ["status"], ["rules"], ["inventory"],
                 ["runtime-identity"], ["replacement-readiness"], ["quarantine"], ["quarantine", "list"],
                 ["quarantine", "restore"], ["quarantine", "delete"]]
FEED_COMMANDS = [[], ["keygen"], ["sign"], ["rule"], ["payload-template"], ["keyring"], ["keyring", "add"],
                 ["keyring", "revoke"]]


def need(shell):
    if not shutil.which(shell):
        pytest.skip(f"{shell} is not installed (scripts/install-deps installs it)")


def bash_complete(script, line, env=None):
    """Candidates bash's completion function offers for the end of line."""
    program = (
        f"source {script}\n"
        f"COMP_LINE={line!r}; read -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
        f"[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "fn=$(complete -p ${COMP_WORDS[0]} | sed -E 's/.* -F ([^ ]+) .*/\\1/')\n"
        "$fn; printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], capture_output=True, text=True,
                            timeout=30, check=True, env=env)
    return result.stdout.split()


def fish_complete(script, line, env=None):
    result = subprocess.run(["fish", "--no-config", "-c", f"source {script}; complete -C{line!r}"],
                            capture_output=True, text=True, timeout=30, check=True, env=env)
    return [entry.split("\t")[0] for entry in result.stdout.splitlines()]


class Zsh:
    """An interactive zsh on a pseudo-terminal with the completion directory on its fpath."""
    PROMPT = "zsh-ready> "

    def __init__(self, path=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ.update({"TERM": "dumb", "HOME": "/nonexistent"})
            if path:
                os.environ["PATH"] = f"{path}:{os.environ['PATH']}"
            os.execvp("zsh", ["zsh", "-f", "-i"])
        os.write(self.fd, f"fpath=({COMPLETIONS} $fpath); autoload -Uz compinit; compinit -u -D; "
                          f"PS1='{self.PROMPT}'\n".encode())
        self.read_until(self.PROMPT)

    def read_until(self, marker, timeout=20):
        out = ""
        end = time.time() + timeout
        while marker not in out and time.time() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                out += os.read(self.fd, 65536).decode(errors="replace")
        return out

    def complete(self, line, expected):
        """Types line and a tab; returns what zsh echoed until expected appeared (or a pause)."""
        os.write(self.fd, line.encode() + b"\t")
        out = self.read_until(expected, timeout=10)
        os.write(self.fd, b"\x15")  # clear the line again
        return out

    def close(self):
        os.write(self.fd, b"exit\n")
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def test_bash_completes_commands_and_options():
    need("bash")
    script = COMPLETIONS / "pellor-tessel.bash"
    assert bash_complete(script, "pellor-tessel ch") == ["check"]
    assert bash_complete(script, "pellor-tessel rul") == ["rules"]
    assert bash_complete(script, "pellor-tessel --state-dir /tmp/s quarantine re") == ["restore"]
    assert bash_complete(script, "pellor-tessel check --thr") == ["--threads"]
    assert bash_complete(script, "pellor-tessel check --files-f") == ["--files-from"]
    assert bash_complete(script, "ambrel watch --report r.json --backend ") == ["auto", "native", "polling"]
    assert bash_complete(script, "pellor-tessel-feed keyring a") == ["add"]
    assert bash_complete(script, "pellor-tessel-feed rule --file f --severity cr") == ["critical"]
    assert bash_complete(script, "pellor-tessel-feed sign --private-key k.pem --ke") == ["--key-id"]


def test_zsh_completes_commands_and_options():
    need("zsh")
    zsh = Zsh()
    try:
        assert "pellor-tessel check " in zsh.complete("pellor-tessel chec", "check ")
        assert "--exclude-from=" in zsh.complete("pellor-tessel watch --exclude-f", "--exclude-from=")
        assert "revoke" in zsh.complete("pellor-tessel-feed keyring rev", "revoke")
    finally:
        zsh.close()


def test_fish_completes_commands_and_options():
    need("fish")
    assert fish_complete(COMPLETIONS / "pellor-tessel.fish", "pellor-tessel chec") == ["check"]
    assert fish_complete(COMPLETIONS / "pellor-tessel.fish", "pellor-tessel check --no-p") == ["--no-progress"]
    assert fish_complete(COMPLETIONS / "pellor-tessel.fish", "pellor-tessel watch --list-s") == ["--list-skipped"]
    assert fish_complete(COMPLETIONS / "pellor-tessel.fish", "pellor-tessel quarantine restore --dest") == [
        "--destination"]
    assert fish_complete(COMPLETIONS / "pellor-tessel-feed.fish", "pellor-tessel-feed keygen --not-a") == [
        "--not-after"]


TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def test_restore_and_delete_complete_entry_ids(binary, tmp_path):
    """The ids come from quarantine list of the state directory named on the line."""
    tree, state = tmp_path / "tree", tmp_path / "state"
    tree.mkdir()
    (tree / "a.com").write_bytes(TEST_FILE)
    subprocess.run([str(binary), "--state-dir", str(state), "check", str(tree), "--quarantine"],
                   capture_output=True, timeout=60)
    (entry,) = os.listdir(state / "quarantine" / "entries")
    env = dict(os.environ, PATH=f"{binary.parent}:{os.environ['PATH']}")
    if shutil.which("bash"):
        script = COMPLETIONS / "pellor-tessel.bash"
        assert bash_complete(script, f"pellor-tessel --state-dir {state} quarantine delete ", env) == [entry]
        assert bash_complete(script, f"pellor-tessel --state-dir={state} quarantine restore {entry[:4]}",
                             env) == [entry]
        assert bash_complete(script, f"pellor-tessel --state-dir {tmp_path / 'none'} quarantine delete ",
                             env) == []
    if shutil.which("fish"):
        assert fish_complete(COMPLETIONS / "pellor-tessel.fish",
                             f"pellor-tessel --state-dir {state} quarantine delete ", env) == [entry]
    if shutil.which("zsh"):
        zsh = Zsh(path=binary.parent)
        try:
            assert entry in zsh.complete(f"pellor-tessel --state-dir {state} quarantine restore ", entry)
        finally:
            zsh.close()


def help_options(program, command):
    text = subprocess.run([str(program), *command, "--help"], capture_output=True, text=True, check=True,
                          timeout=30).stdout
    options = text[text.index("\noptions:\n"):]
    return set(re.findall(r"^  (?:-h, )?(--[a-z-]+)", options, re.M)) | set(
        re.findall(r", (--[a-z-]+)", options))


@pytest.mark.parametrize("program_name, commands, completion_files, man_page", [
    ("pellor-tessel", MAIN_COMMANDS, ["pellor-tessel.bash", "_pellor-tessel", "pellor-tessel.fish"],
     "pellor-tessel.1.scd"),
    ("pellor-tessel-feed", FEED_COMMANDS, ["pellor-tessel.bash", "_pellor-tessel", "pellor-tessel-feed.fish"],
     "pellor-tessel-feed.1.scd"),
])
def test_every_option_is_documented_and_completed(binary, program_name, commands, completion_files, man_page):
    program = binary.parent / program_name
    man = (MAN_SOURCES / man_page).read_text()
    completions = {name: (COMPLETIONS / name).read_text() for name in completion_files}
    for command in commands:
        for word in command:
            assert f"# {word}" in man or f" {word}" in man, (command, word)
        for option in help_options(program, command):
            assert f"*{option}*" in man, (program_name, command, option)
            for name, text in completions.items():
                bare = option[2:]
                assert option in text or f"-l {bare}" in text, (name, command, option)
