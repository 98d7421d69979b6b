/*
 * Checks how a keyring document is parsed and loaded, mainly by the exact text of the refusal. A
 * valid document from FeedSigner is changed in one place, serialized and handed either to
 * parse_keyring as bytes or to load_keyring as a file, and a local helper turns the outcome into a
 * string to compare. The parse cases probe the structure and the fields of an entry, while the
 * file cases probe the byte and value limits and read errors. Each test builds its own signer or
 * temporary directory, so the tests share no state.
 */
#include <gtest/gtest.h>

#include <functional>

#include "feed_support.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/feed/keyring.hpp"
#include "test_support.hpp"

namespace pellor_tessel::feed {
namespace {

using pellor_tessel::testing::at;
using pellor_tessel::testing::FeedSigner;
using pellor_tessel::testing::TempDir;
using pellor_tessel::testing::write_file;

// Turns the outcome into text so that one string comparison covers acceptance and refusal alike.
// Only FeedError is caught: another exception type escapes and fails the test, which also pins the
// type that callers get.
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const FeedError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(FeedKeyring, RefusalsInOrder) {
  FeedSigner s;
  // A null expected message marks an edit that must still be accepted, such as an empty keyring or
  // a revoked key.
  const struct {
    const char* name;
    std::function<void(json::Value&)> edit;
    const char* expected;
  } cases[] = {
      {"root array", [](json::Value& k) { k = json::Value::array(); },
       "keyring root must be an object"},
      {"missing keys",
       [](json::Value& k) {
         // One edit makes both faults, showing that missing and unexpected members are reported
         // together in a single message.
         k.erase("keys");
         k.set("extra", 1);
       },
       "invalid keyring fields (missing=keys; unexpected=extra)"},
      {"schema", [](json::Value& k) { k.set("schema", "pellor.tessel.keyring.v0"); },
       "unsupported keyring schema: 'pellor.tessel.keyring.v0'"},
      {"keys object", [](json::Value& k) { k.set("keys", json::Value::object()); },
       "keyring keys must be an array with at most 64 entries"},
      {"65 keys",
       [](json::Value& k) {
         // 65 is one above the limit of 64. The entries are strings rather than objects, so
         // getting the count message shows that the count is checked before any entry is.
         json::Array keys;
         for (int i = 0; i < 65; ++i) keys.push_back(json::Value("x"));
         k.set("keys", keys);
       },
       "keyring keys must be an array with at most 64 entries"},
      {"entry not object", [](json::Value& k) { k["keys"].as_array()[0] = json::Value(5); },
       "keyring key 0 must be an object"},
      {"entry missing status", [](json::Value& k) { k["keys"].as_array()[0].erase("status"); },
       "keyring key 0 has invalid fields"},
      {"entry extra member", [](json::Value& k) { k["keys"].as_array()[0].set("comment", "x"); },
       "keyring key 0 has invalid fields"},
      {"key id short", [](json::Value& k) { k["keys"].as_array()[0].set("key_id", "ab"); },
       "keys[0].key_id must be a string of 3..128 characters"},
      {"key id format", [](json::Value& k) { k["keys"].as_array()[0].set("key_id", "Test-Key"); },
       "keys[0].key_id has an invalid format"},
      {"duplicate id", [](json::Value& k) { k["keys"].push_back(k["keys"].as_array()[0]); },
       "duplicate key_id rejected: test-key"},
      {"algorithm", [](json::Value& k) { k["keys"].as_array()[0].set("algorithm", "ed448"); },
       "key test-key uses an unsupported algorithm"},
      {"status", [](json::Value& k) { k["keys"].as_array()[0].set("status", "paused"); },
       "key test-key has an invalid status"},
      {"public key length",
       [](json::Value& k) {
         // 31 bytes still encode to well-formed base64, so the refusal comes from the decoded
         // length and not from the decoding.
         k["keys"].as_array()[0].set("public_key", base64_encode(std::string(31, 'k')));
       },
       "key test-key public_key must decode to 32 bytes"},
      {"not_before form",
       [](json::Value& k) {
         // The offset +0000 names the same instant as Z, yet the form is refused: the text itself
         // has to end in Z.
         k["keys"].as_array()[0].set("not_before", "2025-01-01T00:00:00+0000");
       },
       "not_before must be an RFC 3339 UTC timestamp ending in Z"},
      {"not_after form",
       [](json::Value& k) { k["keys"].as_array()[0].set("not_after", "2025-13-01T00:00:00Z"); },
       "not_after is not a valid RFC 3339 timestamp"},
      {"window inverted",
       [](json::Value& k) {
         // Equal ends leave a window with no time in it and count as inverted. The next case moves
         // the end by one microsecond, the smallest step written here, and is accepted.
         k["keys"].as_array()[0].set("not_before", "2025-01-01T00:00:00Z");
         k["keys"].as_array()[0].set("not_after", "2025-01-01T00:00:00Z");
       },
       "key test-key validity window is inverted"},
      {"window one microsecond",
       [](json::Value& k) {
         k["keys"].as_array()[0].set("not_before", "2025-01-01T00:00:00Z");
         k["keys"].as_array()[0].set("not_after", "2025-01-01T00:00:00.000001Z");
       },
       nullptr},
      {"revoked key loads",
       [](json::Value& k) { k["keys"].as_array()[0].set("status", "revoked"); }, nullptr},
      {"empty keyring", [](json::Value& k) { k.set("keys", json::Value::array()); }, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh document for each case keeps an earlier edit from causing a later refusal.
    json::Value doc = s.keyring_document();
    c.edit(doc);
    EXPECT_EQ(refusal([&] { (void)parse_keyring(json::canonical_json_bytes(doc)); }),
              c.expected ? c.expected : "(accepted)")
        << c.name;
  }
}

TEST(FeedKeyring, LoadsKeysWithWindows) {
  FeedSigner s;
  json::Value doc = s.keyring_document();
  // A copy, so the edits below leave the first entry alone. Both entries then carry the same
  // public key, which is accepted because only the key_id has to differ.
  json::Value second = doc["keys"].as_array()[0];
  second.set("key_id", "second-key");
  second.set("status", "revoked");
  second.set("not_before", "2025-01-01T00:00:00.25Z");
  doc["keys"].push_back(second);
  TempDir dir;
  write_file(dir / "keys.json", json::readable_json(doc));
  const Keyring ring = load_keyring(dir / "keys.json");
  ASSERT_EQ(ring.keys().size(), 2u);
  EXPECT_EQ(ring.keys()[0].key_id, "test-key");
  EXPECT_EQ(ring.keys()[0].public_key, s.key.public_key());
  // Lookup also returns revoked keys, so a caller has to look at the status itself. An unknown id
  // gives a null pointer, as the last check shows.
  EXPECT_EQ(ring.find("second-key")->status, "revoked");
  EXPECT_EQ(ring.find("second-key")->not_before, at("2025-01-01T00:00:00.25Z"));
  EXPECT_FALSE(ring.find("second-key")->not_after);
  EXPECT_EQ(ring.find("missing"), nullptr);
}

TEST(FeedKeyring, FileBoundsAndReadFailures) {
  TempDir dir;
  const std::string big = dir / "big.json";
  // One byte over the limit and nothing but spaces: the size message, rather than a JSON error,
  // shows that the size is checked before parsing.
  write_file(big, std::string(MAX_KEYRING_BYTES + 1, ' '));
  EXPECT_EQ(refusal([&] { (void)load_keyring(big); }), "keyring is larger than 256 KiB");
  const std::string empty = "{\"schema\":\"pellor.tessel.keyring.v1\",\"keys\":[]}";
  // Padding with trailing spaces, which JSON allows, brings the file to exactly MAX_KEYRING_BYTES,
  // so the limit itself is still accepted.
  write_file(big, empty + std::string(MAX_KEYRING_BYTES - empty.size(), ' '));
  EXPECT_EQ(refusal([&] { (void)load_keyring(big); }), "(accepted)");
  const std::string missing = dir / "missing.json";
  EXPECT_EQ(refusal([&] { (void)load_keyring(missing); }),
            "cannot read keyring: " + missing + ": No such file or directory");
  // The largest keyring there can be (every key with both window ends) loads; a keyring of more
  // values than the budget, whatever its bytes, is refused as one of too many bytes is.
  FeedSigner s;
  json::Value largest = s.keyring_document();
  json::Value record = largest["keys"].as_array()[0];
  record.set("not_before", "2025-01-01T00:00:00Z");
  record.set("not_after", "2026-01-01T00:00:00Z");
  largest["keys"].as_array().clear();
  for (std::size_t i = 0; i < MAX_KEYRING_KEYS; ++i) {
    // Each id must be distinct, or the second entry would be refused as a duplicate before the
    // limits were tested.
    record.set("key_id", "key-" + std::to_string(i));
    largest["keys"].push_back(record);
  }
  write_file(big, json::readable_json(largest));
  EXPECT_EQ(refusal([&] { (void)load_keyring(big); }), "(accepted)");
  std::string zeros;
  // With the final 0 the array holds MAX_KEYRING_VALUES + 1 numbers. They are neither objects nor
  // within the 64 entries, so the message shows that the value budget is applied first.
  for (std::size_t i = 0; i < MAX_KEYRING_VALUES; ++i) zeros += "0,";
  write_file(big, "{\"schema\":\"pellor.tessel.keyring.v1\",\"keys\":[" + zeros + "0]}");
  EXPECT_EQ(refusal([&] { (void)load_keyring(big); }), "keyring holds more than 1024 JSON values");
  // The schema value is wrong as well, but the repeated name is reported first because it is found
  // while the text is being parsed.
  write_file(dir / "bad.json", "{\"schema\": 1, \"schema\": 1}");
  EXPECT_EQ(refusal([&] { (void)load_keyring(dir / "bad.json"); }),
            "duplicate JSON key rejected: schema");
}

}  // namespace
}  // namespace pellor_tessel::feed
