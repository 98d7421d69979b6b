"""Shared fixtures for the end-to-end suites: the built executable, an isolated environment
(its own HOME, no inherited state-directory or keyring variables) and a state directory."""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def read_bytes(pid: int) -> int:
    """The bytes process `pid` has read so far (Linux's /proc), 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/io") as io:
            for line in io:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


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
    def _run(*args, extra_env=None, timeout=120, cwd=None, input=None, program=None, prefix=()):
        full_env = dict(env)
        if extra_env:
            for k, v in extra_env.items():
                if v is None:
                    full_env.pop(k, None)
                else:
                    full_env[k] = v
        return subprocess.run([*prefix, str(program or binary), *map(str, args)], capture_output=True, text=True,
                              env=full_env, timeout=timeout, cwd=cwd, input=input)
    return _run


@pytest.fixture
def unprivileged():
    """Command prefix that runs the program without root's right to ignore permissions (empty
    when the tests already run unprivileged)."""
    if os.geteuid() != 0:
        return ()
    if not shutil.which("setpriv"):
        pytest.skip("setpriv is needed to drop root for this test")
    return ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")


@pytest.fixture
def public_tmp():
    """A temporary directory every user can enter and write (for unprivileged runs)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="pt-e2e-"))
    path.chmod(0o777)
    yield path
    subprocess.run(["chmod", "-R", "u+rwx", str(path)], check=False)
    shutil.rmtree(path, ignore_errors=True)
