#!/usr/bin/python3
"""Runs a command with standard error on a pseudo-terminal (so the program sees a terminal and
draws its progress line) and standard output on /dev/null; drains the terminal and exits with
the command's exit code. usage: tty_run.py COMMAND [ARG...]"""
import os
import pty
import subprocess
import sys


def main() -> int:
    controller, terminal = pty.openpty()
    process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=terminal, stdin=subprocess.DEVNULL)
    os.close(terminal)
    while True:
        try:
            if not os.read(controller, 65536):
                break
        except OSError:
            break
    return process.wait()


if __name__ == "__main__":
    sys.exit(main())
