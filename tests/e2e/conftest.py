"""Shared fixtures for the end-to-end suites: the built executable, an isolated environment
(its own HOME, no inherited state-directory or keyring variables) and a state directory."""
import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def executable() -> pathlib.Path:
    return pathlib.Path(os.environ.get("PELLOR_TESSEL_BIN", REPO / "build" / "pellor-tessel")).resolve()


@pytest.fixture(scope="session")
def binary() -> pathlib.Path:
    path = executable()
    assert path.is_file(), f"build the program first: {path}"
    return path


@pytest.fixture
def env(tmp_path):
    """A clean environment whose HOME is private to the test."""
    home = tmp_path / "home"
    home.mkdir()
    clean = {k: v for k, v in os.environ.items()
             if k not in ("PELLOR_TESSEL_HOME", "PELLOR_TESSEL_KEYRING", "XDG_STATE_HOME", "WSL_INTEROP")}
    clean["HOME"] = str(home)
    return clean


@pytest.fixture
def state_dir(tmp_path):
    return tmp_path / "state"


@pytest.fixture
def run(binary, env):
    """Runs the program; returns the CompletedProcess with text output."""
    def _run(*args, extra_env=None, timeout=120, cwd=None, input=None, program=None):
        full_env = dict(env)
        if extra_env:
            for k, v in extra_env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = v
        return subprocess.run([str(program or binary), *map(str, args)], capture_output=True, text=True,
                              env=full_env, timeout=timeout, cwd=cwd, input=input)
    return _run
