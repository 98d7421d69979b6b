"""The rules command: the built-in rules and the installed feed's verified rules, one per line
after the feed's state, without their patterns; an invalid feed still lists the built-in ones."""
import json

import feedutil as fu

BUILT_IN = [
    "builtin:eicar-test-file  literal  high  EICAR antivirus test file  Pellor Tessel built-in",
    "builtin:eicar-test-file-sha256  sha256  high  EICAR antivirus test file SHA-256  Pellor Tessel built-in",
]


def test_rules_lists_built_in_and_feed_rules_without_patterns(run, tmp_path, state_dir):
    key = fu.new_key()
    keyring = tmp_path / "keys.json"
    fu.write_json(keyring, fu.keyring(fu.key_record("test-key", key)))
    body = fu.payload(7, [fu.rule("vendor:literal", severity="medium"),
                          fu.rule("vendor:digest", "sha256", "ab" * 32, severity="critical")])
    feed = tmp_path / "feed.json"
    fu.write_json(feed, fu.envelope(key, "test-key", body))
    common = ("--state-dir", state_dir, "--keyring", keyring)
    assert run(*common, "update", "--file", feed).returncode == 0

    listed = run(*common, "rules")
    assert (listed.returncode, listed.stderr) == (0, "")
    assert listed.stdout.splitlines() == [
        f"Feed: valid; sequence 7; expires {body['expires_at']}", *BUILT_IN,
        "vendor:literal  literal  medium  Rule vendor:literal  tests",
        "vendor:digest  sha256  critical  Rule vendor:digest  tests",
    ]

    document = run(*common, "rules", "--json")
    assert document.returncode == 0
    parsed = json.loads(document.stdout)
    assert (parsed["schema"], parsed["feed"]["sequence"]) == ("pellor.tessel.rule-list.v1", 7)
    assert [(r["id"], r["origin"]) for r in parsed["rules"]] == [
        ("builtin:eicar-test-file", "built_in"), ("builtin:eicar-test-file-sha256", "built_in"),
        ("vendor:literal", "feed"), ("vendor:digest", "feed")]
    assert all(sorted(r) == ["id", "kind", "name", "origin", "severity", "source"] for r in parsed["rules"])
    # Neither the literal bytes (in any form) nor a digest is shown.
    for secret in (fu.b64(fu.EICAR_LIKE), fu.EICAR_LIKE.decode(), "ab" * 32, "275a021bbfb6489e"):
        assert secret not in document.stdout and secret not in listed.stdout

    # The key leaves the keyring: the feed is invalid, its error is printed, the built-in rules
    # are still listed, and the exit code says the list is incomplete.
    fu.write_json(keyring, fu.keyring())
    invalid = run(*common, "rules")
    assert invalid.returncode == 2
    assert invalid.stdout.splitlines() == ["Feed: invalid", *BUILT_IN]
    assert invalid.stderr == "Feed error: feed key is not trusted: test-key\n"
    invalid_json = run(*common, "rules", "--json")
    assert (invalid_json.returncode, invalid_json.stderr) == (2, "")
    assert len(json.loads(invalid_json.stdout)["rules"]) == 2


def test_rules_without_a_feed(run, state_dir):
    listed = run("--state-dir", state_dir, "rules")
    assert (listed.returncode, listed.stdout.splitlines()) == (0, ["Feed: absent", *BUILT_IN])
    assert not state_dir.exists()
