"""The Debian package: built with CPack from the build under test, unpacked into a scratch root
with dpkg -x, and run from there (version, a check of the test file, the man pages)."""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


@pytest.fixture(scope="module")
def package(binary, tmp_path_factory):
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is needed (scripts/install-deps installs it)")
    build_dir = pathlib.Path(os.environ.get("PELLOR_TESSEL_BUILD_DIR", binary.parent))
    out = tmp_path_factory.mktemp("package")
    subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=build_dir, check=True, capture_output=True,
                   timeout=600)
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    deb = out / f"pellor-tessel_0.3.0_{arch}.deb"
    assert deb.is_file(), sorted(p.name for p in out.iterdir())
    return deb


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_control_fields_and_contents(package):
    assert field(package, "Package") == "pellor-tessel"
    assert field(package, "Version") == "0.3.0"
    depends = field(package, "Depends")
    for library in ("libc6", "libssl3", "libcurl4"):
        assert library in depends, depends
    listing = subprocess.run(["dpkg-deb", "-c", str(package)], capture_output=True, text=True,
                             check=True).stdout
    paths = [line.split()[5] for line in listing.splitlines()]
    assert all(p.startswith("./usr/") or p == "./" for p in paths), paths
    for expected in ("./usr/bin/pellor-tessel", "./usr/bin/ambrel", "./usr/bin/pellor-tessel-feed",
                     "./usr/share/pellor-tessel/data/trusted_keys.json",
                     "./usr/share/man/man1/pellor-tessel.1.gz", "./usr/share/man/man1/pellor-tessel-feed.1.gz",
                     "./usr/share/bash-completion/completions/pellor-tessel",
                     "./usr/share/zsh/vendor-completions/_pellor-tessel",
                     "./usr/share/fish/vendor_completions.d/pellor-tessel.fish",
                     "./usr/share/doc/pellor-tessel/copyright"):
        assert expected in paths, expected


def test_installed_programs_run_from_a_scratch_root(package, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg", "-x", str(package), str(root)], check=True)
    program = root / "usr" / "bin" / "pellor-tessel"
    for name in ("pellor-tessel", "pellor-tessel-feed"):
        sections = subprocess.run(["readelf", "-S", str(root / "usr" / "bin" / name)], capture_output=True,
                                  text=True, check=True).stdout
        assert ".debug_info" not in sections and ".symtab" not in sections, name  # stripped

    assert subprocess.run([str(program), "--version"], capture_output=True, text=True).stdout == \
        "pellor-tessel 0.3.0\n"
    assert subprocess.run([str(root / "usr" / "bin" / "ambrel"), "--version"], capture_output=True,
                          text=True).stdout == "ambrel 0.3.0\n"

    target = tmp_path / "scan"
    target.mkdir()
    (target / "eicar.com").write_bytes(TEST_FILE)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PELLOR_TESSEL_")}
    env["HOME"] = str(tmp_path)
    result = subprocess.run([str(program), "--state-dir", str(tmp_path / "state"), "check", str(target), "--json"],
                            capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 1, result.stderr
    report = json.loads(result.stdout)
    assert [f["path"] for f in report["scan"]["findings"]] == [str(target / "eicar.com")]
    # The keyring shipped in the package is the one found, not the source tree's.
    assert report["feed"]["keyring_path"] == str(root / "usr" / "share" / "pellor-tessel" / "data" /
                                                 "trusted_keys.json")

    for page, name in (("pellor-tessel.1.gz", "pellor-tessel"), ("pellor-tessel-feed.1.gz", "pellor-tessel-feed")):
        shown = subprocess.run(["man", "-l", str(root / "usr" / "share" / "man" / "man1" / page)],
                               capture_output=True, text=True, env={**env, "MANPAGER": "cat", "MANWIDTH": "80"},
                               timeout=60)
        assert shown.returncode == 0, shown.stderr
        text = shown.stdout.replace("\u2010", "-")
        assert text.startswith(f"{name}(1)") and "SYNOPSIS" in text and "EXIT STATUS" in text


def test_lintian_finds_no_errors(package):
    if not shutil.which("lintian"):
        pytest.skip("lintian is needed (scripts/install-deps installs it)")
    result = subprocess.run(["lintian", "--fail-on", "error", str(package)], capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
