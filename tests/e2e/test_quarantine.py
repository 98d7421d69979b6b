"""Quarantine entries as a user and an outside auditor see them: an entry opened with Python's
`cryptography` alone, tampering refused with its message and without leaving anything behind,
restores that never overwrite, legacy entries, and the quarantine commands' output."""
import base64
import hashlib
import hmac
import json
import os
import shutil
import pathlib
import subprocess
import uuid

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from conftest import executable

WRAP_INFO = b"ambrel.quarantine.key-wrap.v01\x00"
MAC_INFO = b"ambrel.quarantine.metadata-mac.v01\x00"
CAIRN_DOMAIN = b"ambrel.cairn.commitment-hash.v1\x00"
AAD_FIELDS = ("schema", "id", "original_path", "sha256", "size", "original_mode",
              "original_modified_ns", "created_at", "matches", "cairn")
RESTORE_KEYS = ["destination", "encrypted", "id", "recovery_copy_retained", "restored_at", "schema",
                "sha256", "size", "state"]


def canonical(value) -> bytes:
    # Bytes of names that are not UTF-8 read back as lone surrogates; the canonical form keeps
    # them as \udcXX escapes, which is what backslashreplace writes for them.
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return text.encode("utf-8", "backslashreplace")


def hkdf(root: bytes, salt, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(root)


def helper_path() -> pathlib.Path:
    return pathlib.Path(os.environ.get("PT_MAKE_ENTRY_BIN", executable().parent / "tests" / "support" / "pt-make-entry"))


@pytest.fixture
def make_entry(state_dir):
    helper = helper_path()
    assert helper.is_file(), f"build the test helper first: {helper}"

    def _make(path) -> dict:
        done = subprocess.run([str(helper), str(state_dir), os.fsencode(path)], capture_output=True)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)
    return _make


class Entry:
    def __init__(self, state_dir: pathlib.Path, entry_id: str):
        self.state_dir = state_dir
        self.id = entry_id
        self.dir = state_dir / "quarantine" / "entries" / entry_id
        self.metadata_path = self.dir / "metadata.json"
        self.content_path = self.dir / "content.amv2"

    @property
    def metadata(self) -> dict:
        return json.loads(self.metadata_path.read_text("utf-8"))

    def root(self) -> bytes:
        record = json.loads((self.state_dir / "vault" / "keys" / "device-root.json").read_text())
        return base64.b64decode(record["protected_key"], validate=True)

    def mac(self, metadata: dict) -> str:
        body = {k: v for k, v in metadata.items() if k != "metadata_mac"}
        return hmac.new(hkdf(self.root(), None, MAC_INFO), canonical(body), hashlib.sha256).hexdigest()

    def write(self, metadata: dict):
        self.metadata_path.write_text(json.dumps(metadata, indent=2, sort_keys=True, ensure_ascii=False) + "\n", "utf-8")


def open_independently(entry: Entry) -> bytes:
    """Decrypts an entry with nothing but the published format."""
    meta = entry.metadata
    root = entry.root()
    assert hmac.compare_digest(entry.mac(meta), meta["metadata_mac"])
    cairn = meta["cairn"]
    body = {k: v for k, v in cairn.items() if k != "commitment"}
    digest = hashlib.sha256(CAIRN_DOMAIN + bytes.fromhex(cairn["previous_commitment"]) + canonical(body)).hexdigest()
    assert digest == cairn["commitment"]
    aad = canonical({k: meta[k] for k in AAD_FIELDS})
    vault = meta["vault"]
    wrap_key = hkdf(root, base64.b64decode(vault["salt"]), WRAP_INFO + meta["id"].encode("ascii"))
    content_key = AESGCM(wrap_key).decrypt(base64.b64decode(vault["wrap_nonce"]),
                                           base64.b64decode(vault["wrapped_key"]), aad)
    ciphertext = entry.content_path.read_bytes()
    assert len(ciphertext) == meta["size"]
    return AESGCM(content_key).decrypt(base64.b64decode(vault["content_nonce"]),
                                       ciphertext + base64.b64decode(meta["content_tag"]), aad)


def mode_of(path) -> int:
    return os.lstat(path).st_mode & 0o7777


def test_entry_opens_with_the_published_format_alone_and_restores_exactly(tmp_path, state_dir, make_entry, run):
    # Crosses two 1 MiB chunk boundaries and holds every byte value.
    data = bytes(range(256)) * 9000 + b"tail"
    source = tmp_path / "work" / "sample.bin"
    source.parent.mkdir()
    source.write_bytes(data)
    os.chmod(source, 0o4751)
    os.utime(source, ns=(1_600_000_000_123_456_789, 1_600_000_000_123_456_789))

    meta = make_entry(source)
    entry = Entry(state_dir, meta["id"])
    assert not source.exists()
    assert meta["state"] == "quarantined" and meta["quarantined_at"] is not None
    assert meta["original_mode"] == 0o4751 and meta["original_modified_ns"] == 1_600_000_000_123_456_789
    assert uuid.UUID(meta["id"]).version == 4 and str(uuid.UUID(meta["id"])) == meta["id"]
    assert entry.metadata == meta
    assert open_independently(entry) == data
    assert entry.content_path.read_bytes() != data[: len(entry.content_path.read_bytes())]
    for path, mode in [(entry.dir, 0o700), (entry.dir.parent, 0o700), (entry.content_path, 0o600),
                       (entry.metadata_path, 0o600), (state_dir / "vault" / "keys", 0o700),
                       (state_dir / "vault" / "keys" / "device-root.json", 0o600)]:
        assert mode_of(path) == mode, path
    assert sorted(os.listdir(entry.dir.parent)) == [meta["id"]]

    done = run("--state-dir", state_dir, "quarantine", "restore", meta["id"])
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"Restored {meta['id']} to {source}; verified recovery copy retained.\n"
    # Times first: reading the file moves its access time.
    assert os.stat(source).st_mtime_ns == 1_600_000_000_123_456_789
    assert os.stat(source).st_atime_ns == 1_600_000_000_123_456_789
    assert mode_of(source) == 0o751  # set-id bits are never restored
    assert source.read_bytes() == data
    after = entry.metadata
    assert after["state"] == "restored"
    assert [item["destination"] for item in after["restore_history"]] == [str(source)]
    assert open_independently(entry) == data  # re-signed, same recovery copy


def test_file_name_that_is_not_utf8_round_trips(tmp_path, state_dir, make_entry, run):
    folder = tmp_path / "names"
    folder.mkdir()
    raw_name = os.fsencode(folder) + b"/odd-\xff\xfe.bin"
    with open(raw_name, "wb") as handle:
        handle.write(b"payload")
    meta = make_entry(os.fsdecode(raw_name))
    assert not os.path.lexists(raw_name)
    entry = Entry(state_dir, meta["id"])
    assert open_independently(entry) == b"payload"
    done = run("--state-dir", state_dir, "quarantine", "restore", meta["id"], "--json")
    assert done.returncode == 0, done.stderr
    assert os.listdir(os.fsencode(folder)) == [b"odd-\xff\xfe.bin"]
    with open(raw_name, "rb") as handle:
        assert handle.read() == b"payload"


def _change_path(entry, tmp_path):
    meta = entry.metadata
    meta["original_path"] = str(tmp_path / "elsewhere.bin")
    entry.write(meta)
    return tmp_path / "elsewhere.bin"


def _resign_with_changed_mode(entry, tmp_path):
    meta = entry.metadata
    meta["original_mode"] = 0o777
    meta["metadata_mac"] = entry.mac(meta)
    entry.write(meta)


def _flip_content_byte(entry, tmp_path):
    data = bytearray(entry.content_path.read_bytes())
    data[len(data) // 2] ^= 0x01
    entry.content_path.write_bytes(bytes(data))


def _truncate_content(entry, tmp_path):
    entry.content_path.write_bytes(entry.content_path.read_bytes()[:-1])


def _uppercase_mac(entry, tmp_path):
    meta = entry.metadata
    meta["metadata_mac"] = meta["metadata_mac"].upper()
    entry.write(meta)


def _remove_device_root(entry, tmp_path):
    (entry.state_dir / "vault" / "keys" / "device-root.json").unlink()


@pytest.mark.parametrize("tamper, message", [
    (_change_path, "vault metadata authentication failed"),
    (_resign_with_changed_mode, "vault content-key authentication failed"),
    (_flip_content_byte, "encrypted quarantine content authentication failed"),
    (_truncate_content, "encrypted quarantine content size is invalid"),
    (_uppercase_mac, "vault metadata authentication failed"),
    (_remove_device_root, "device root key is unavailable"),
])
def test_tampered_entry_is_refused_and_leaves_nothing_behind(tmp_path, state_dir, make_entry, run, tamper, message):
    source = tmp_path / "victim.bin"
    source.write_bytes(b"X5O!P%@AP" * 1000)
    entry = Entry(state_dir, make_entry(source)["id"])
    target = tamper(entry, tmp_path)
    outputs = tmp_path / "restored"
    outputs.mkdir()
    before = entry.metadata_path.read_bytes()
    args = ["--state-dir", state_dir, "quarantine", "restore", entry.id]
    if target is None:
        target = outputs / "victim.bin"
        args += ["--destination", target]

    done = run(*args)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", f"error: {message}\n")
    assert not os.path.lexists(target)
    for folder in (outputs, tmp_path):
        assert not [n for n in os.listdir(folder) if n.startswith(".ambrel-restore.")]
    assert entry.metadata_path.read_bytes() == before

    listing = run("--state-dir", state_dir, "quarantine", "list", "--json")
    document = json.loads(listing.stdout)
    if tamper in (_change_path, _uppercase_mac, _remove_device_root):
        assert listing.returncode == 2
        assert document["errors"] == [{"entry": entry.id, "error": message}]
    else:  # damage that only decryption can see still lists
        assert listing.returncode == 0 and [e["id"] for e in document["entries"]] == [entry.id]


def test_restore_never_replaces_anything(tmp_path, state_dir, make_entry, run):
    source = tmp_path / "src.bin"
    source.write_bytes(b"content")
    entry_id = make_entry(source)["id"]
    places = tmp_path / "places"
    places.mkdir()
    (places / "file").write_bytes(b"keep me")
    (places / "dir").mkdir()
    (places / "dangling").symlink_to(places / "nowhere")
    real = tmp_path / "real"
    real.mkdir()
    (places / "linked").symlink_to(real, target_is_directory=True)

    cases = [
        (places / "file", f"restore destination already exists: {places / 'file'}"),
        # A directory named as the destination: the message says what to name instead.
        (places / "dir", f"restore destination already exists: {places / 'dir'}; it is a directory: "
                         f"name a new file inside it, such as {places / 'dir' / 'src.bin'}"),
        (places / "dangling", f"restore destination already exists: {places / 'dangling'}"),
        (places / "linked" / "x.bin",
         f"restore parent must be an existing, non-reparse directory: {places / 'linked'}"),
    ]
    for target, message in cases:
        done = run("--state-dir", state_dir, "quarantine", "restore", entry_id, "--destination", target)
        assert (done.returncode, done.stderr) == (2, f"error: {message}\n"), target
    assert (places / "file").read_bytes() == b"keep me"
    assert os.listdir(places / "dir") == [] and os.listdir(real) == []
    assert os.readlink(places / "dangling") == str(places / "nowhere")

    missing = places / "missing" / "x.bin"
    done = run("--state-dir", state_dir, "quarantine", "restore", entry_id, "--destination", missing)
    assert done.returncode == 2
    assert done.stderr == f"error: restore parent is unavailable: {places / 'missing'}: No such file or directory\n"
    assert not (places / "missing").exists()

    # Links above the restore parent do not matter: they are resolved once, and the file is
    # written into the directory then found.
    deeper = real / "sub"
    deeper.mkdir()
    done = run("--state-dir", state_dir, "quarantine", "restore", entry_id,
               "--destination", places / "linked" / "sub" / "ok.bin")
    assert done.returncode == 0, done.stderr
    assert os.listdir(deeper) == ["ok.bin"] and (deeper / "ok.bin").read_bytes() == b"content"


def _legacy_entry(state_dir: pathlib.Path, original: pathlib.Path, data: bytes) -> str:
    entry_id = str(uuid.uuid4())
    folder = state_dir / "quarantine" / "entries" / entry_id
    folder.mkdir(parents=True)
    (folder / "content.bin").write_bytes(data)
    (folder / "metadata.json").write_text(json.dumps({
        "schema": "pellor.tessel.quarantine.v1", "id": entry_id, "state": "quarantined",
        "original_path": str(original), "sha256": hashlib.sha256(data).hexdigest(), "size": len(data),
        "original_mode": 0o640, "original_modified_ns": 1_500_000_000_000_000_000,
        "created_at": "2024-01-02T03:04:05Z", "quarantined_at": "2024-01-02T03:04:06Z",
        "restore_history": [], "matches": [{"id": "builtin:eicar-test-file"}],
    }, indent=2))
    return entry_id


def test_legacy_entry_lists_and_restores_without_a_mac(tmp_path, state_dir, run):
    original = tmp_path / "old.txt"
    entry_id = _legacy_entry(state_dir, original, b"legacy bytes")

    listing = run("--state-dir", state_dir, "quarantine", "list", "--json")
    assert listing.returncode == 0, listing.stderr
    [record] = json.loads(listing.stdout)["entries"]
    assert record["encrypted"] is False and record["restore_count"] == 0

    done = run("--state-dir", state_dir, "quarantine", "restore", entry_id, "--json")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["encrypted"] is False and result["destination"] == str(original)
    assert original.read_bytes() == b"legacy bytes" and mode_of(original) == 0o640
    meta = json.loads((state_dir / "quarantine" / "entries" / entry_id / "metadata.json").read_text())
    assert meta["schema"] == "pellor.tessel.quarantine.v1" and meta["state"] == "restored"
    assert "metadata_mac" not in meta and len(meta["restore_history"]) == 1


def test_legacy_content_that_does_not_match_is_refused(tmp_path, state_dir, run):
    entry_id = _legacy_entry(state_dir, tmp_path / "old.txt", b"legacy bytes")
    (state_dir / "quarantine" / "entries" / entry_id / "content.bin").write_bytes(b"legacy bytez")
    done = run("--state-dir", state_dir, "quarantine", "restore", entry_id)
    assert (done.returncode, done.stderr) == (2, "error: quarantine content failed its SHA-256 or size check\n")
    assert not (tmp_path / "old.txt").exists()
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".ambrel-restore.")]


def test_list_command_output_and_exit_codes(tmp_path, state_dir, make_entry, run):
    empty = run("--state-dir", state_dir, "quarantine", "list")
    assert (empty.returncode, empty.stdout, empty.stderr) == (0, "No quarantine entries.\n", "")
    document = run("--state-dir", state_dir, "quarantine", "list", "--json")
    assert document.returncode == 0
    parsed = json.loads(document.stdout)
    assert list(parsed) == ["entries", "errors", "generated_at", "schema", "state_dir"]
    assert (parsed["entries"], parsed["errors"], parsed["schema"], parsed["state_dir"]) == (
        [], [], "pellor.tessel.quarantine-list.v1", str(state_dir))
    assert not state_dir.exists()

    source = tmp_path / "a.bin"
    source.write_bytes(b"a")
    meta = make_entry(source)
    (state_dir / "quarantine" / "entries" / "not-a-uuid").mkdir()
    (state_dir / "quarantine" / "entries" / ".hidden-temp").mkdir()
    done = run("--state-dir", state_dir, "quarantine", "list")
    assert done.returncode == 2
    assert done.stdout == (f"{meta['id']}  quarantined  {source}  {meta['sha256']}  {meta['quarantined_at']}  "
                           f"1 byte(s)  test:e2e-rule\n")
    assert done.stderr == "INVALID not-a-uuid: quarantine entry ID must be a UUID\n"

    (state_dir / "quarantine" / "entries" / meta["id"]).rename(state_dir / "quarantine" / "entries" / "moved")
    only_errors = run("--state-dir", state_dir, "quarantine", "list")
    assert only_errors.returncode == 2
    assert only_errors.stdout == "No quarantine entries.\n"
    assert only_errors.stderr.count("INVALID ") == 2


def test_restore_command_ids_destinations_and_documents(tmp_path, state_dir, make_entry, run):
    source = tmp_path / "b.bin"
    source.write_bytes(b"bee")
    meta = make_entry(source)
    source.write_bytes(b"occupied")

    occupied = run("--state-dir", state_dir, "quarantine", "restore", meta["id"])
    assert (occupied.returncode, occupied.stdout) == (2, "")
    assert occupied.stderr == f"error: restore destination already exists: {source}\n"
    as_json = run("--state-dir", state_dir, "quarantine", "restore", meta["id"], "--json")
    assert as_json.returncode == 2
    assert json.loads(as_json.stdout) == {"schema": "pellor.tessel.error.v1", "error": "QuarantineError",
                                          "message": f"restore destination already exists: {source}"}

    free = tmp_path / "free.bin"
    done = run("--state-dir", state_dir, "quarantine", "restore", meta["id"].upper(), "--destination", free)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"Restored {meta['id']} to {free}; verified recovery copy retained.\n"

    second = tmp_path / "second.bin"
    done = run("--state-dir", state_dir, "quarantine", "restore", meta["id"], "--destination", second, "--json")
    assert done.returncode == 0, done.stderr
    document = json.loads(done.stdout)
    assert list(document) == RESTORE_KEYS
    assert {k: document[k] for k in RESTORE_KEYS if k != "restored_at"} == {
        "destination": str(second), "encrypted": True, "id": meta["id"], "recovery_copy_retained": True,
        "schema": "pellor.tessel.restore-result.v1", "sha256": meta["sha256"], "size": 3, "state": "restored"}
    listing = json.loads(run("--state-dir", state_dir, "quarantine", "list", "--json").stdout)
    assert [(e["state"], e["restore_count"]) for e in listing["entries"]] == [("restored", 2)]

    bare = meta["id"].replace("-", "")
    for text, message in [(f"{{{meta['id']}}}", "quarantine entry ID must use canonical UUID form"),
                          (f"urn:uuid:{meta['id']}", "quarantine entry ID must use canonical UUID form"),
                          (bare, "quarantine entry ID must use canonical UUID form"),
                          ("abc", "quarantine entry ID must be a UUID"),
                          (str(uuid.UUID(int=1, version=4)),
                           f"no quarantine entry with id {uuid.UUID(int=1, version=4)}")]:
        refused = run("--state-dir", state_dir, "quarantine", "restore", text, "--destination", tmp_path / "n.bin")
        assert (refused.returncode, refused.stderr) == (2, f"error: {message}\n"), text

    for args in (["quarantine"], ["quarantine", "restore"]):
        assert run("--state-dir", state_dir, *args).returncode == 2


def test_file_in_a_directory_that_denies_deletion_stays_with_a_copy_only_entry(run, binary, unprivileged,
                                                                               public_tmp):
    helper, program = helper_path(), None
    if unprivileged:
        # Copies the unprivileged user can reach, wherever the checkout lives.
        helper = shutil.copy2(helper_path(), public_tmp / "pt-make-entry")
        program = shutil.copy2(binary, public_tmp / "pellor-tessel")
    state = public_tmp / "state"
    folder = public_tmp / "locked"
    folder.mkdir()
    source = folder / "kept.bin"
    source.write_bytes(b"cannot delete me")
    if unprivileged:
        os.chown(folder, 65534, 65534)
        os.chown(source, 65534, 65534)
    folder.chmod(0o555)

    done = run(state, source, program=helper, prefix=unprivileged)
    assert done.returncode == 3, done.stderr
    entry_id = done.stdout.strip()
    assert done.stderr.startswith(
        f"partial: authenticated recovery copy created, but original could not be removed: {source}: Permission denied")
    assert source.read_bytes() == b"cannot delete me"
    meta = json.loads((state / "quarantine" / "entries" / entry_id / "metadata.json").read_text())
    assert (meta["state"], meta["quarantined_at"]) == ("copy_only", None)

    refused = run("--state-dir", state, "quarantine", "restore", entry_id, prefix=unprivileged, program=program)
    assert (refused.returncode, refused.stderr) == (2, f"error: restore destination already exists: {source}\n")
    restored = run("--state-dir", state, "quarantine", "restore", entry_id, "--destination",
                   public_tmp / "copy.bin", prefix=unprivileged, program=program)
    assert restored.returncode == 0, restored.stderr
    assert (public_tmp / "copy.bin").read_bytes() == b"cannot delete me"
