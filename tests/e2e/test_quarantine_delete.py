"""Deleting quarantine entries for good, naming entries by a unique id prefix (restore and
delete), and the quarantine list's text columns."""
import json
import os

import pytest

TEST_FILE = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC" + b"AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


@pytest.fixture
def entries(run, state_dir, tmp_path):
    """Two entries made by check --quarantine; their list records, by source name."""
    tree = tmp_path / "tree"
    tree.mkdir()
    for name in ("a.com", "b.com"):
        (tree / name).write_bytes(TEST_FILE)
    assert run("--state-dir", state_dir, "check", tree, "--quarantine").returncode == 1
    listing = json.loads(run("--state-dir", state_dir, "quarantine", "list", "--json").stdout)["entries"]
    return {os.path.basename(e["original_path"]): e for e in listing}


def entry_dir(state_dir, entry_id):
    return state_dir / "quarantine" / "entries" / entry_id


def test_list_text_shows_date_size_and_first_rule(run, state_dir, entries):
    listed = run("--state-dir", state_dir, "quarantine", "list")
    assert listed.returncode == 0
    assert sorted(listed.stdout.splitlines()) == sorted(
        f"{e['id']}  quarantined  {e['original_path']}  {e['sha256']}  {e['quarantined_at']}  68 byte(s)  "
        "builtin:eicar-test-file" for e in entries.values())


def test_delete_by_id_and_by_prefix_removes_the_entry_for_good(run, state_dir, entries):
    a, b = entries["a.com"]["id"], entries["b.com"]["id"]
    done = run("--state-dir", state_dir, "quarantine", "delete", a[:9].upper(), b)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == f"Deleted {a}; it cannot be restored.\nDeleted {b}; it cannot be restored.\n"
    assert os.listdir(state_dir / "quarantine" / "entries") == []
    # Nothing of either entry is left beside the entries either.
    assert not [n for n in os.listdir(state_dir / "quarantine") if a in n or b in n]
    assert run("--state-dir", state_dir, "quarantine", "list").stdout == "No quarantine entries.\n"
    gone = run("--state-dir", state_dir, "quarantine", "restore", a, "--destination", state_dir / "x")
    assert gone.returncode == 2


def test_an_entry_whose_deletion_was_cut_short_after_its_metadata_is_deleted(run, state_dir, entries):
    """The metadata goes first: an entry left without it can no longer be decrypted, is listed as
    invalid, and a second delete finishes the job."""
    entry = entries["a.com"]["id"]
    (entry_dir(state_dir, entry) / "metadata.json").unlink()
    assert "INVALID " + entry in run("--state-dir", state_dir, "quarantine", "list").stderr
    assert run("--state-dir", state_dir, "quarantine", "delete", entry).returncode == 0
    assert not entry_dir(state_dir, entry).exists()


def test_refusals_leave_entries_and_are_reported_per_id(run, state_dir, entries):
    a, b = entries["a.com"]["id"], entries["b.com"]["id"]
    # A directory named like another entry with the same first eight characters.
    twin = a[:8] + "-0000-4000-8000-000000000000"
    entry_dir(state_dir, twin).mkdir()
    unknown = "00000000-0000-4000-8000-000000000000"
    (entry_dir(state_dir, b) / "notes.txt").write_text("not the entry's")
    cases = [
        (a[:8], f"quarantine entry id prefix {a[:8]} is ambiguous: it matches {', '.join(sorted([a, twin]))}"),
        (unknown, f"no quarantine entry with id {unknown}"),
        ("feedface", "no quarantine entry with id feedface"),
        ("a1b2", "quarantine entry ID must be a UUID"),
        (b, "quarantine entry holds a file that is none of its own: "
            f"{entry_dir(state_dir, b) / 'notes.txt'}; nothing was deleted"),
    ]
    result = run("--state-dir", state_dir, "quarantine", "delete", *[text for text, _ in cases], twin)
    assert result.returncode == 2
    assert result.stdout == f"Deleted {twin}; it cannot be restored.\n"
    assert result.stderr == "".join(f"error: {message}\n" for _, message in cases)
    assert sorted(os.listdir(entry_dir(state_dir, b))) == ["content.amv2", "metadata.json", "notes.txt"]

    document = run("--state-dir", state_dir, "quarantine", "delete", "--json", unknown, a[:8])
    assert (document.returncode, document.stderr) == (2, "")
    parsed = json.loads(document.stdout)
    assert parsed["schema"] == "pellor.tessel.quarantine-delete.v1"
    assert parsed["deleted"] == [a]  # the twin is gone, so the prefix names one entry again
    assert parsed["errors"] == [{"entry": unknown, "error": f"no quarantine entry with id {unknown}"}]


def test_an_interrupted_restore_must_finish_before_its_entry_is_deleted(run, state_dir, entries):
    entry = entries["a.com"]["id"]
    pending = state_dir / "quarantine" / f".restore-{entry}.pending"
    pending.write_text("[]")
    refused = run("--state-dir", state_dir, "quarantine", "delete", entry)
    assert refused.returncode == 2
    assert refused.stderr == (f"error: an interrupted restore of this entry may have left a temporary file "
                              f"({pending}); restore the entry once more to remove it, then delete it\n")
    assert entry_dir(state_dir, entry).is_dir()


def test_restore_takes_a_unique_prefix(run, state_dir, entries, tmp_path):
    a = entries["a.com"]["id"]
    target = tmp_path / "restored.com"
    done = run("--state-dir", state_dir, "quarantine", "restore", a[:8], "--destination", target)
    assert done.stdout == f"Restored {a} to {target}; verified recovery copy retained.\n", done.stderr
    assert target.read_bytes() == TEST_FILE
    entry_dir(state_dir, a[:8] + "-0000-4000-8000-000000000000").mkdir()
    ambiguous = run("--state-dir", state_dir, "quarantine", "restore", a[:8], "--destination", tmp_path / "x")
    assert (ambiguous.returncode, ambiguous.stdout) == (2, "")
    assert ambiguous.stderr.startswith(f"error: quarantine entry id prefix {a[:8]} is ambiguous: it matches ")


def test_delete_needs_an_id(run, state_dir):
    result = run("--state-dir", state_dir, "quarantine", "delete")
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == (
        "pellor-tessel quarantine delete: error: the following arguments are required: entry_id")


@pytest.mark.parametrize("folder", ["quarantine", "quarantine/entries"])
def test_delete_never_reaches_through_a_linked_quarantine_folder(run, state_dir, entries, tmp_path, folder):
    entry = entries["a.com"]["id"]
    moved = tmp_path / "elsewhere"
    (state_dir / folder).rename(moved)
    (state_dir / folder).symlink_to(moved, target_is_directory=True)
    for text in (entry, entry[:8]):
        result = run("--state-dir", state_dir, "quarantine", "delete", text)
        assert result.returncode == 2
        assert f"{state_dir / folder}: state folder must be a directory, not a link" in result.stderr
    kept = moved / "entries" / entry if folder == "quarantine" else moved / entry
    assert sorted(os.listdir(kept)) == ["content.amv2", "metadata.json"]
