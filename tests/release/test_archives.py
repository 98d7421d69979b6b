"""The release archives as a user gets them: each unpacked into an empty folder and used from
there. Linux (the portable tarball and the Debian package's files) and Windows (the zip, under
Wine) run the program: version, a check that finds the test file (exit 1), quarantine, list and
restore, and the keyring found is the one shipped inside the unpacked folder; the portable
programs need only glibc's shared objects, of no newer version than PT_LINUX_GLIBC (default
2.28, what scripts/build-portable builds for). macOS archives are only checked (nothing built
for macOS runs here): the binary check on the unpacked programs. The programs that run also
find the test file inside a zip and in each compressed stream with --archives, through the
confined reader and the libraries linked into them. Every shipped program is searched for
paths of the machine that built it.

PT_RELEASE_DIR names the folder with the archives; the tests of an archive that is not there
are skipped (scripts/release checks that all six are). PT_RELEASE_BUILD_PATHS lists, separated
by ':', further folders of the build machine that no shipped program may name (the checkout and
the per-user cache folder are always searched for)."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import tarfile
import zipfile

import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import archive_samples  # noqa: E402  (the containers of the archive suites)

TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
VERSION = re.search(r"^project\(pellor_tessel VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text(),
                    re.M).group(1)
RELEASE = pathlib.Path(os.environ.get("PT_RELEASE_DIR", REPO / "release"))
ARCHIVES = {
    "linux": f"pellor-tessel-{VERSION}-linux-x86_64.tar.gz",
    "deb": f"pellor-tessel_{VERSION}_amd64.deb",
    "windows": f"pellor-tessel-{VERSION}-windows-x86_64.zip",
    "macos-arm64": f"pellor-tessel-{VERSION}-macos-arm64.tar.gz",
    "macos-x86_64": f"pellor-tessel-{VERSION}-macos-x86_64.tar.gz",
}
WAIT = 120  # seconds: Wine starts slowly on a loaded machine


def archive(kind):
    path = RELEASE / ARCHIVES[kind]
    if not path.is_file():
        pytest.skip(f"{path.name} is not in {RELEASE}")
    return path


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    """kind -> the folder the archive unpacked into (in an empty folder of its own)."""
    done = {}

    def _unpack(kind):
        if kind in done:
            return done[kind]
        path = archive(kind)
        into = tmp_path_factory.mktemp(kind)
        if kind == "deb":
            subprocess.run(["dpkg-deb", "-x", str(path), str(into)], check=True)
            done[kind] = into
            return into
        if kind == "windows":
            with zipfile.ZipFile(path) as z:
                names = z.namelist()
                z.extractall(into)
                # zipfile keeps no modes: the archive's own are checked below.
                modes = {i.filename: i.external_attr >> 16 for i in z.infolist()}
        else:
            with tarfile.open(path) as t:
                names = t.getnames()
                owners = {(m.uid, m.gid, m.uname, m.gname) for m in t.getmembers()}
                assert owners == {(0, 0, "root", "root")}, owners
                t.extractall(into)  # the members were checked above: one folder, no absolute names
                modes = {m.name: m.mode for m in t.getmembers()}
        top = path.name.removesuffix(".zip").removesuffix(".tar.gz")
        assert sorted({n.split("/")[0] for n in names}) == [top], "one folder named like the archive"
        assert [n.rstrip("/") for n in names] == sorted(n.rstrip("/") for n in names), "sorted members"
        assert set(modes.values()) <= {0o755, 0o644, 0o777, 0o40755, 0o100755, 0o100644}, set(modes.values())
        done[kind] = into / top
        return into / top
    return _unpack


def layout(kind):
    """(programs, keyring, man pages, completions, licences) relative to the unpacked folder."""
    if kind == "windows":
        return (["pellor-tessel.exe", "pellor-tessel-feed.exe"], "data/trusted_keys.json",
                ["man/pellor-tessel.txt", "man/pellor-tessel-feed.txt"], [], "licenses")
    if kind == "deb":
        return (["usr/bin/pellor-tessel", "usr/bin/pellor-tessel-feed"],
                "usr/share/pellor-tessel/data/trusted_keys.json",
                ["usr/share/man/man1/pellor-tessel.1.gz", "usr/share/man/man1/pellor-tessel-feed.1.gz"],
                ["usr/share/bash-completion/completions/pellor-tessel",
                 "usr/share/zsh/vendor-completions/_pellor-tessel",
                 "usr/share/fish/vendor_completions.d/pellor-tessel.fish"], None)
    return (["bin/pellor-tessel", "bin/pellor-tessel-feed"], "share/pellor-tessel/data/trusted_keys.json",
            ["share/man/man1/pellor-tessel.1", "share/man/man1/pellor-tessel-feed.1"],
            ["share/bash-completion/completions/pellor-tessel", "share/zsh/vendor-completions/_pellor-tessel",
             "share/fish/vendor_completions.d/pellor-tessel.fish",
             "share/fish/vendor_completions.d/pellor-tessel-feed.fish"], "share/licenses")


ALL = list(ARCHIVES)


@pytest.mark.parametrize("kind", ALL)
def test_contents(unpacked, kind):
    root = unpacked(kind)
    programs, keyring, man, completions, licences = layout(kind)
    for rel in programs + [keyring] + man + completions:
        assert (root / rel).is_file(), rel
    assert (root / keyring).read_bytes() == (REPO / "data" / "trusted_keys.json").read_bytes()
    if kind == "deb":
        return
    assert (root / "README.md").read_bytes() == (REPO / "README.md").read_bytes()
    libraries = ["openssl", "curl", "utf8proc", "libarchive", "zlib", "bzip2", "xz-utils", "libzstd"]
    if kind == "linux":
        libraries.append("libseccomp")
    for library in libraries:
        texts = list((root / licences / library).iterdir())
        assert texts and all(t.stat().st_size > 500 for t in texts), library
    runtime = {"linux": "libc++", "windows": "libstdc++", "macos-arm64": "libc++", "macos-x86_64": "libc++"}
    assert (root / licences / runtime[kind]).is_dir()
    if kind != "windows":
        for rel in programs:
            assert os.access(root / rel, os.X_OK), rel
    else:
        assert b"\r\n" in (root / man[0]).read_bytes() and b"pellor-tessel" in (root / man[0]).read_bytes()


def build_machine_paths():
    paths = {str(REPO), str(pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache")))}
    paths |= {p for p in os.environ.get("PT_RELEASE_BUILD_PATHS", "").split(":") if p}
    # Also in the Windows spelling Wine and a cross build would give them.
    return sorted(paths | {p.replace("/", "\\") for p in paths})


@pytest.mark.parametrize("kind", ALL)
def test_no_path_of_the_build_machine_in_a_shipped_program(unpacked, kind):
    root = unpacked(kind)
    for rel in layout(kind)[0]:
        text = subprocess.run(["strings", "-a", "-n", "6", str(root / rel)], capture_output=True, text=True,
                              errors="replace", check=True).stdout
        wide = subprocess.run(["strings", "-a", "-n", "6", "-e", "l", str(root / rel)], capture_output=True,
                              text=True, errors="replace", check=True).stdout
        for path in build_machine_paths():
            assert path not in text and path not in wide, f"{rel} names {path}"


def clean_env(home):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PELLOR_TESSEL_", "XDG_STATE_HOME", "LD_", "ASAN_", "UBSAN_"))}
    env["HOME"] = str(home)
    return env


def user_cycle(run, work, as_arg):
    """version, check (exit 1), check --quarantine, list, restore; returns the first check's report."""
    version = run("--version")
    assert version.returncode == 0 and version.stdout == f"pellor-tessel {VERSION}\n", version
    tree = work / "tree"
    tree.mkdir()
    victim = tree / "eicar.com"
    victim.write_bytes(TEST_FILE)
    (tree / "clean.txt").write_text("nothing here\n")
    state = as_arg(work / "state")

    checked = run("--state-dir", state, "check", as_arg(tree), "--json")
    assert checked.returncode == 1, checked.stderr
    report = json.loads(checked.stdout)
    assert [f["path"] for f in report["scan"]["findings"]] == [as_arg(victim)]
    assert victim.exists()

    quarantined = run("--state-dir", state, "check", as_arg(tree), "--quarantine", "--json")
    assert quarantined.returncode == 1, quarantined.stderr
    assert not victim.exists()
    listing = run("--state-dir", state, "quarantine", "list", "--json")
    assert listing.returncode == 0, listing.stderr
    [entry] = json.loads(listing.stdout)["entries"]
    assert entry["state"] == "quarantined" and entry["original_path"] == as_arg(victim)
    restored = run("--state-dir", state, "quarantine", "restore", entry["id"], "--json")
    assert restored.returncode == 0, restored.stdout + restored.stderr
    assert victim.read_bytes() == TEST_FILE
    return report


# Text with the test file on its first line, which every compressor below really compresses (a
# stream of a few bytes may be stored as it is, which no decoder would be needed for).
ARCHIVE_TEXT = TEST_FILE + b"\n" + b"".join(b"line %d of a text that repeats itself\n" % (i % 7) for i in range(60))
# ARCHIVE_TEXT as `zstd -19 --no-check` compresses it (one compressed block: Huffman-coded
# literals and sequences); Python has no zstd compressor.
ARCHIVE_TEXT_ZST = bytes.fromhex(
    "28b52ffd00680d0400f2061a19307903c0d882337ee740a205ff61ee0a0d11b99909072b0b0c4ec32c4a329a7cede5"
    "af5de42957bf8b64ffcef2fee28fe823cfcfd2048ceaa88460b23275b736edab6d59e6f2bef095322c5d786b37c351"
    "9e84f629a2e829424d304de76990f93486061d604d170800a71bac1f807801c9025202f20292054452842933")


def archive_check(run, work, as_arg):
    """check --archives finds the test file in a deflated zip and in a stream of each
    compression the reader decompresses, with the libraries the programs carry."""
    tree = work / "archives"
    tree.mkdir()
    containers = {"test.zip": archive_samples.zip_bytes([("dir/eicar.com", TEST_FILE)]),
                  "text.zst": ARCHIVE_TEXT_ZST}
    for kind in ("gz", "bz2", "xz"):
        containers[f"text.{kind}"] = archive_samples.compress(ARCHIVE_TEXT, kind)
    for name, data in containers.items():
        assert TEST_FILE not in data, name  # found only by a decoder
        (tree / name).write_bytes(data)
    checked = run("--state-dir", as_arg(work / "state"), "check", "--archives", "--json", as_arg(tree))
    assert checked.returncode == 1, checked.stdout + checked.stderr
    report = json.loads(checked.stdout)
    assert report["scan"]["issues"] == []
    found = {(f["path"], tuple(f.get("member", {}).get("chain", ()))) for f in report["scan"]["findings"]}
    assert found == {(as_arg(tree / name), ("dir/eicar.com",) if name == "test.zip" else ("text",))
                     for name in containers}


@pytest.mark.parametrize("kind", ["linux", "deb"])
def test_linux_programs_run_unpacked(unpacked, kind, tmp_path):
    root = unpacked(kind)
    programs, keyring, *_ = layout(kind)
    program = root / programs[0]
    env = clean_env(tmp_path)
    work = tmp_path / "work"
    work.mkdir()

    def run(*args):
        return subprocess.run([str(program), *map(str, args)], capture_output=True, text=True, env=env,
                              cwd=work, timeout=WAIT)
    report = user_cycle(run, work, str)
    archive_check(run, work, str)
    # The keyring shipped in the archive is the one found: located from the program, not from
    # the machine that built it.
    assert report["feed"]["keyring_path"] == str(root / keyring)
    ambrel = program.parent / "ambrel"
    assert subprocess.run([str(ambrel), "--version"], capture_output=True, text=True,
                          env=env).stdout == f"ambrel {VERSION}\n"
    feed_tool = subprocess.run([str(root / programs[1]), "--help"], capture_output=True, text=True, env=env)
    assert feed_tool.returncode == 0, feed_tool.stderr


# The shared objects of glibc itself: every glibc system has them (since 2.34 libpthread and
# libdl are empty, kept for programs linked against older versions).
GLIBC_OBJECTS = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "ld-linux-x86-64.so.2"}


def version_key(version):
    return tuple(int(part) for part in version.split("."))


def test_portable_linux_programs_need_no_newer_glibc_than_the_floor(unpacked):
    """The portable programs load nothing but glibc's own shared objects (OpenSSL, curl,
    utf8proc, libarchive with its decompressors, libseccomp and the C++ runtime are inside),
    and no symbol version they require is newer than the glibc they are built for: the loader
    refuses to start a program on a C library older than any version it names."""
    root = unpacked("linux")
    floor = os.environ.get("PT_LINUX_GLIBC", "2.28")
    newest = {}
    for rel in layout("linux")[0]:
        headers = subprocess.run(["objdump", "-p", str(root / rel)], capture_output=True, text=True,
                                 check=True).stdout
        libraries = set(re.findall(r"NEEDED\s+(\S+)", headers))
        assert "libc.so.6" in libraries and libraries <= GLIBC_OBJECTS, (rel, libraries - GLIBC_OBJECTS)
        # "required from libc.so.6:" followed by one line per version: the versions the loader
        # checks before the program runs.
        references = headers.split("Version References:", 1)[1]
        required = re.findall(r"^\s+0x[0-9a-f]+ 0x[0-9a-f]+ \d+ (\S+)$", references, re.M)
        assert required, rel
        others = [v for v in required if not re.fullmatch(r"GLIBC_[0-9.]+", v)]  # GLIBC_PRIVATE too
        assert not others, (rel, others)
        versions = [v.removeprefix("GLIBC_") for v in required]
        newest[rel] = max(versions, key=version_key)
    oldest_glibc = max(newest.values(), key=version_key)
    print(f"portable Linux programs: oldest glibc {oldest_glibc} (built for {floor})")
    assert version_key(oldest_glibc) <= version_key(floor), newest


# DLLs every Windows 10 has; the zip ships no DLL, so the programs may import only these.
WINDOWS_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll", "ntdll.dll",
                "shell32.dll", "user32.dll", "userenv.dll", "ws2_32.dll", "ole32.dll", "secur32.dll"}


def test_windows_programs_import_only_system_dlls(unpacked):
    root = unpacked("windows")
    objdump = shutil.which("x86_64-w64-mingw32-objdump")
    if not objdump:
        pytest.skip("x86_64-w64-mingw32-objdump is not installed")
    for program in layout("windows")[0]:
        headers = subprocess.run([objdump, "-p", str(root / program)], capture_output=True, text=True,
                                 check=True).stdout
        imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
        assert "kernel32.dll" in imported and imported <= WINDOWS_DLLS, (program, imported - WINDOWS_DLLS)


def win(path) -> str:
    return "Z:" + str(path).replace("/", "\\")


@pytest.fixture(scope="module")
def wine():
    if not shutil.which("wine"):
        pytest.skip("Wine is not installed")
    cache = pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache")) / "pellor-tessel"
    env = dict(os.environ, WINEARCH="win64", WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.setdefault("WINEPREFIX", os.environ.get("PT_WINEPREFIX", str(cache / "wine")))
    if not (pathlib.Path(env["WINEPREFIX"]) / ".pellor-tessel-ready").exists():
        pytest.skip("no Wine prefix: scripts/test-windows makes it")
    # One server for the module: each program then starts in a fraction of a second.
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["wineserver", "-p"], env=env, **quiet)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, timeout=600, **quiet)
    yield env
    subprocess.run(["wineserver", "-k"], env=env, **quiet)


def test_windows_programs_run_unpacked_under_wine(unpacked, request, tmp_path):
    root = unpacked("windows")
    wine = request.getfixturevalue("wine")
    env = {k: v for k, v in wine.items() if not k.startswith("PELLOR_TESSEL_")}
    local = tmp_path / "localappdata"
    local.mkdir()
    env["LOCALAPPDATA"] = win(local)
    work = tmp_path / "work"
    work.mkdir()

    def run(*args, program="pellor-tessel.exe"):
        return subprocess.run(["wine", str(root / program), *map(str, args)], capture_output=True, text=True,
                              env=env, cwd=work, timeout=WAIT, stdin=subprocess.DEVNULL)
    report = user_cycle(run, work, win)
    archive_check(run, work, win)
    assert report["feed"]["keyring_path"] == win(root / "data" / "trusted_keys.json")
    feed_tool = run("--help", program="pellor-tessel-feed.exe")
    assert feed_tool.returncode == 0, feed_tool.stderr


@pytest.mark.parametrize("arch", ["arm64", "x86_64"])
def test_macos_programs_pass_the_binary_check_unpacked(unpacked, arch):
    root = unpacked(f"macos-{arch}")
    checked = subprocess.run([str(REPO / "scripts" / "check-macos-binaries"), "--arch", arch, "--min",
                              os.environ.get("PT_MACOS_MIN", "12.0"), str(root / "bin" / "pellor-tessel"),
                              str(root / "bin" / "pellor-tessel-feed")], capture_output=True, text=True)
    print(checked.stdout)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    # Built with the archive reader: a build without libarchive refuses every container, and
    # nothing here runs the program to see it.
    assert b"Unrecognized archive format" in (root / "bin" / "pellor-tessel").read_bytes()
