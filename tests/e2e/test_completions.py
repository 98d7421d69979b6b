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
                 ["quarantine", "restore"]]
FEED_COMMANDS = [[], ["keygen"], ["sign"], ["keyring"], ["keyring", "add"], ["keyring", "revoke"]]


def need(shell):
    if not shutil.which(shell):
        pytest.skip(f"{shell} is not installed (scripts/install-deps installs it)")


def bash_complete(script, line):
    """Candidates bash's completion function offers for the end of line."""
    program = (
        f"source {script}\n"
        f"COMP_LINE={line!r}; read -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
        f"[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
        "fn=$(complete -p ${COMP_WORDS[0]} | sed -E 's/.* -F ([^ ]+) .*/\\1/')\n"
        "$fn; printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], capture_output=True, text=True,
                            timeout=30, check=True)
    return result.stdout.split()


def fish_complete(script, line):
    result = subprocess.run(["fish", "--no-config", "-c", f"source {script}; complete -C{line!r}"],
                            capture_output=True, text=True, timeout=30, check=True)
    return [entry.split("\t")[0] for entry in result.stdout.splitlines()]


class Zsh:
    """An interactive zsh on a pseudo-terminal with the completion directory on its fpath."""
    PROMPT = "zsh-ready> "

    def __init__(self):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ.update({"TERM": "dumb", "HOME": "/nonexistent"})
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
