/*
 * Checks how the vault stores its device root key and what that key protects. The root is created
 * or read from a record under the state directory, then used to wrap a content key in an envelope
 * and to put a MAC on metadata. Unwrapping and verifying must fail when the root or the bound data
 * differ. The expected form of the record depends on whether the platform has DPAPI, so several
 * tests branch on that. Refusals are compared by their full message in most tables, which also
 * fixes the order of the checks.
 */
#include "pellor_tessel/vault/crypto_vault.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pellor_tessel/core/encoding.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/platform/dpapi.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "test_support.hpp"

namespace pellor_tessel::vault {
namespace {

using pellor_tessel::testing::has_owner_only_mode;
using pellor_tessel::testing::read_file;
using pellor_tessel::testing::TempDir;
using pellor_tessel::testing::write_file;

// Runs the call and returns the message of a QuarantineError, or "(accepted)" if nothing was
// thrown. Other exception types pass through and fail the test, so an error of the wrong type
// cannot look like a refusal.
template <typename F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const QuarantineError& e) {
    return e.what();
  }
  return "(accepted)";
}

// The members are pasted in as raw text, which lets a case hold wrong types or extra fields.
std::string key_record(const std::string& members) {
  return "{" + members + "}";
}

TEST(DeviceRoot, IsCreatedOnceWithPrivateModesAndReadBackUnchanged) {
  TempDir dir;
  const std::string state = dir / "state";
  // Without permission to create, a missing key is an error and leaves no trace, not even the
  // state directory.
  EXPECT_EQ(refusal([&] { load_device_root(state, false); }), "device root key is unavailable");
  EXPECT_FALSE(platform::lexists(state));

  const DeviceRoot first = load_device_root(state, true);
  EXPECT_EQ(first.key.size(), KEY_BYTES);
  EXPECT_TRUE(has_owner_only_mode(dir / "state/vault/keys", 0700));
  EXPECT_TRUE(has_owner_only_mode(device_root_path(state), 0600));
  // Kept as raw bytes, so that the later comparison shows that further loads did not rewrite the
  // record.
  const std::string text = read_file(device_root_path(state));
  EXPECT_EQ(text.back(), '\n');
  const json::Value record = json::strict_json_loads(text);
  EXPECT_EQ(record.find("schema")->as_string(), DEVICE_KEY_SCHEMA);
  EXPECT_EQ(record.find("protection")->as_string(), first.protection);
  const std::string stored = decode_base64_member(*record.find("protected_key"), "stored key");
  if (platform::dpapi_platform()) {
    // Sealed for this user: the key itself is nowhere in the record.
    EXPECT_EQ(first.protection, PROTECTION_DPAPI);
    EXPECT_EQ(text.find(base64_encode(first.key.bytes())), std::string::npos);
    EXPECT_EQ(stored.find(first.key.bytes()), std::string::npos);
    EXPECT_EQ(platform::dpapi_unprotect(stored, DPAPI_ENTROPY), first.key.bytes());
  } else {
    EXPECT_EQ(first.protection, PROTECTION_PREVIEW);
    EXPECT_EQ(stored, first.key.bytes());
  }

  // Permission to create does not mean a new key: an existing record is read, and both modes
  // return the same bytes.
  EXPECT_EQ(load_device_root(state, true).key.bytes(), first.key.bytes());
  EXPECT_EQ(load_device_root(state, false).key.bytes(), first.key.bytes());
  EXPECT_EQ(read_file(device_root_path(state)), text);
  // Only the record remains: no temporary file of the creation.
  EXPECT_EQ(platform::list_directory(dir / "state/vault/keys"),
            std::vector<std::string>{"device-root.json"});
}

// Eight threads start on an empty directory, and whichever creates the record first decides the
// key for the others. Several rounds are run because thread timing varies. A thread returning a
// key that was not the one stored would hold a root that later loads cannot reproduce.
TEST(DeviceRoot, SimultaneousFirstCreationsAgreeOnOneKey) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    // Sized before the threads start, so nothing reallocates and each thread writes only its own
    // element without a lock.
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while the threads run.
    for (std::size_t i = 0; i < keys.size(); ++i)
      threads.emplace_back([&, i] { keys[i] = load_device_root(dir.path(), true).key.bytes(); });
    for (auto& t : threads) t.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    // Temporary files of the creations that lost must be gone as well.
    EXPECT_EQ(platform::list_directory(dir / "vault/keys").size(), 1u);
  }
}

TEST(DeviceRoot, DamagedRecordsAreRefusedAndNeverReplaced) {
  // Records in this system's form, and in the other system's form, which is refused.
  const bool dpapi = platform::dpapi_platform();
  const std::string native = dpapi ? PROTECTION_DPAPI : PROTECTION_PREVIEW;
  // Gives a key as this platform's record holds it: base64 of the DPAPI seal, or of the key itself
  // where there is no DPAPI.
  const auto stored = [&](const std::string& key) {
    return base64_encode(dpapi ? platform::dpapi_protect(key, DPAPI_ENTROPY) : key);
  };
  const std::string good_key = stored(std::string(32, 'k'));
  // Builds a record with the right schema and fields, so a case differs only in the protection or
  // the key text it passes.
  const auto record = [&](const std::string& protection, const std::string& key) {
    return key_record(R"("schema": "ambrel.device-root.v1", "protection": ")" + protection +
                      R"(", "protected_key": ")" + key + "\"");
  };
  // Read to its end, this one would be refused for its repeated key.
  std::string many_values = "{\"schema\": [0";
  // Together with the first zero this makes 1001 values, far above what a key record holds.
  for (int i = 0; i < 1000; ++i) many_values += ",0";
  many_values += "], \"schema\": 1}";
  // In the base64 case the C++ text "\\n" is a JSON escape, so the JSON is valid and the newline
  // reaches the base64 decoder, which refuses it. The 31-byte key is encoded and sealed correctly
  // and fails only on its length.
  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {"[]", "device root key record is invalid"},
      {key_record(R"("schema": "ambrel.device-root.v1", "protection": ")" + native +
                  R"(", "protected_key": ")" + good_key + R"(", "extra": 1)"),
       "device root key record is invalid"},
      {key_record(R"("schema": "ambrel.device-root.v2", "protection": ")" + native +
                  R"(", "protected_key": ")" + good_key + "\""),
       "unsupported device root key schema"},
      {key_record(R"("schema": "ambrel.device-root.v1", "protection": 1, "protected_key": ")" +
                  good_key + "\""),
       "device root protection must be text"},
      {key_record(R"("schema": "ambrel.device-root.v1", "protection": ")" + native +
                  R"(", "protected_key": 5)"),
       "protected device root must be base64 text"},
      {record(native, good_key.substr(0, 20) + "\\n" + good_key.substr(20)),
       "protected device root is invalid base64"},
      {record(native, stored(std::string(31, 'k'))), "device root key length is invalid"},
      {dpapi ? record(PROTECTION_PREVIEW, base64_encode(std::string(32, 'k')))
             : record(PROTECTION_DPAPI, good_key),
       dpapi ? "unsealed preview device root is refused on Windows"
             : "Windows DPAPI device root cannot be opened on this platform"},
      {record("plain", good_key), "unsupported device root protection"},
      {"{\"schema\": 1, \"schema\": 2}",
       "cannot read device root key: duplicate JSON key rejected: schema"},
      {"", "cannot read device root key: invalid JSON: Expecting value: line 1 column 1 (char 0)"},
      // Far more values than the record's four, within its byte bound: too large to be one.
      {many_values, "device root key record is invalid"},
  };
  // Every case gets its own directory, so no record is left over from the one before.
  for (const auto& c : cases) {
    TempDir dir;
    platform::make_directories(dir / "vault/keys");
    write_file(device_root_path(dir.path()), c.content);
    EXPECT_EQ(refusal([&] { load_device_root(dir.path(), false); }), c.message) << c.content;
    // Even with permission to create, a damaged record is not replaced. A new root could not
    // unwrap content keys that were wrapped under the old one, so the file must stay as it was.
    EXPECT_EQ(refusal([&] { load_device_root(dir.path(), true); }), c.message) << c.content;
    EXPECT_EQ(read_file(device_root_path(dir.path())), c.content);
  }
  if (dpapi) {
    // A seal that does not open (damaged, or another user's) is refused, not replaced.
    std::string seal = platform::dpapi_protect(std::string(32, 'k'), DPAPI_ENTROPY);
    // Flipping a single bit leaves the base64 and the JSON valid, so the refusal comes from
    // opening the seal.
    seal.back() ^= 1;
    TempDir dir;
    platform::make_directories(dir / "vault/keys");
    const std::string content = record(PROTECTION_DPAPI, base64_encode(seal));
    write_file(device_root_path(dir.path()), content);
    const std::string refused = refusal([&] { load_device_root(dir.path(), true); });
    EXPECT_EQ(refused.rfind("DPAPI unseal failed", 0), 0u) << refused;
    EXPECT_EQ(read_file(device_root_path(dir.path())), content);
  }
  TempDir dir;
  // A directory takes the place of the record file, which makes the read itself fail. Only the
  // start of the message, up to the path, is compared.
  platform::make_directories(dir / "vault/keys/device-root.json");
  EXPECT_EQ(refusal([&] {
              load_device_root(dir.path(), true);
            }).rfind("cannot read device root key: " + dir.path(), 0),
            0u);
}

TEST(Base64Member, StrictStandardAlphabetAndPadding) {
  // The alphabet is the standard one: "+/8=" stands for the values 62, 63 and 60, which give the
  // bytes fb ff. The same bytes in the URL alphabet, "-_8=", are refused, as are missing or
  // misplaced padding and any whitespace. An empty text is valid and decodes to no bytes.
  struct Case {
    json::Value value;
    std::string expected;  // decoded bytes, or the refusal
  } cases[] = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"", ""},
      {"+/8=", "\xfb\xff"},
      {"QUJ", "x is invalid base64"},
      {"QU=D", "x is invalid base64"},
      {"Q===", "x is invalid base64"},
      {"QUJD\n", "x is invalid base64"},
      {"QU JD", "x is invalid base64"},
      {"-_8=", "x is invalid base64"},
      {"QUJD\xc3\xa9", "x is invalid base64"},
      {json::Value(3), "x must be base64 text"},
      {json::Value(nullptr), "x must be base64 text"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = decode_base64_member(c.value, "x");
    } catch (const QuarantineError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << json::canonical_json_bytes(c.value);
  }
  // The optional last argument demands an exact decoded length; QUJD is well formed but gives 3
  // bytes, not 4.
  EXPECT_EQ(refusal([] { decode_base64_member("QUJD", "vault salt", 4); }),
            "vault salt length is invalid");
}

class EnvelopeTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so dir must stay above device: the
  // directory has to exist before the root is created in it, and it is removed after device is
  // gone.
  EnvelopeTest() : device(load_device_root(dir.path(), true)) {}
  TempDir dir;
  DeviceRoot device;
  const std::string entry_id = "0b0d7a52-8d4c-4c37-9a4b-1f5e2a7c9d10";
  const std::string aad = R"({"id":"0b0d7a52","size":3})";
};

TEST_F(EnvelopeTest, ContentKeyUnwrapsOnlyForTheSameRootEntryAndAad) {
  auto [envelope, key] = create_envelope(device, entry_id, aad);
  EXPECT_EQ(key.size(), KEY_BYTES);
  // The wrapped form is as long as the key plus the authentication tag.
  EXPECT_EQ(envelope.wrapped_key.size(), KEY_BYTES + TAG_BYTES);
  EXPECT_NE(envelope.wrapped_key.substr(0, KEY_BYTES), key.bytes());
  EXPECT_EQ(unwrap_content_key(device, entry_id, envelope, aad).bytes(), key.bytes());

  // A pass through JSON must preserve every value needed to unwrap. The protection name is
  // supplied by the caller when the envelope is written.
  const VaultEnvelope parsed = VaultEnvelope::from_json(
      json::strict_json_loads(json::canonical_json_bytes(envelope.to_json(device.protection))));
  EXPECT_EQ(unwrap_content_key(device, entry_id, parsed, aad).bytes(), key.bytes());

  // Each copy differs from the original by one bit in one input. Byte 40 of the wrapped key lies
  // behind the 32 key bytes, so that change hits the tag.
  std::string changed_aad = aad;
  changed_aad[5] ^= 1;
  VaultEnvelope changed_salt = envelope;
  changed_salt.salt[0] ^= 1;
  VaultEnvelope changed_nonce = envelope;
  changed_nonce.wrap_nonce[11] ^= 1;
  VaultEnvelope changed_wrap = envelope;
  changed_wrap.wrapped_key[40] ^= 1;
  TempDir other_dir;
  const DeviceRoot other = load_device_root(other_dir.path(), true);
  // One message serves for a wrong entry id, AAD, salt, nonce, wrapped key or root, so it does not
  // tell which of them was at fault.
  const std::string failed = "vault content-key authentication failed";
  EXPECT_EQ(refusal([&] {
              unwrap_content_key(device, "1b0d7a52-8d4c-4c37-9a4b-1f5e2a7c9d10", envelope, aad);
            }),
            failed);
  EXPECT_EQ(refusal([&] { unwrap_content_key(device, entry_id, envelope, changed_aad); }), failed);
  EXPECT_EQ(refusal([&] { unwrap_content_key(device, entry_id, changed_salt, aad); }), failed);
  EXPECT_EQ(refusal([&] { unwrap_content_key(device, entry_id, changed_nonce, aad); }), failed);
  EXPECT_EQ(refusal([&] { unwrap_content_key(device, entry_id, changed_wrap, aad); }), failed);
  EXPECT_EQ(refusal([&] { unwrap_content_key(other, entry_id, envelope, aad); }), failed);
}

TEST_F(EnvelopeTest, ParsingRefusesInOrder) {
  const json::Value good = create_envelope(device, entry_id, aad).first.to_json(PROTECTION_PREVIEW);
  // Starts from a valid envelope and sets one member, so that each refusal has a single cause.
  auto with = [&](std::string key, json::Value value) {
    json::Value v = good;
    v.set(key, std::move(value));
    return v;
  };
  json::Value missing = good;
  missing.erase("salt");
  // Two members are wrong here, and the message must name format, the one checked first.
  json::Value both = with("format", "AMV3");
  both.set("profile", "other");
  // The cases follow the order of the checks: the object itself, its set of fields, the fixed
  // members, the protection name, and then the encoded members. Each of those must be text, then
  // valid base64, then of the right length. A 32-byte wrapped key is refused because it leaves no
  // room for the tag.
  struct Case {
    json::Value value;
    std::string message;
  } cases[] = {
      {json::Value(json::Array{}), "vault envelope must be an object"},
      {missing, "vault envelope fields are invalid"},
      {with("extra", 1), "vault envelope fields are invalid"},
      {both, "unsupported vault envelope field: format"},
      {with("cipher", "AES-128-GCM"), "unsupported vault envelope field: cipher"},
      {with("key_derivation", 1), "unsupported vault envelope field: key_derivation"},
      {with("device_key_protection", "none"), "unsupported device-key protection"},
      {with("salt", 7), "vault salt must be base64 text"},
      {with("salt", "AAAA AAAA"), "vault salt is invalid base64"},
      {with("salt", base64_encode(std::string(31, 's'))), "vault salt length is invalid"},
      {with("wrap_nonce", base64_encode(std::string(16, 'n'))), "key-wrap nonce length is invalid"},
      {with("wrapped_key", base64_encode(std::string(32, 'w'))), "wrapped key length is invalid"},
      {with("content_nonce", base64_encode(std::string(16, 'n'))),
       "content nonce length is invalid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { VaultEnvelope::from_json(c.value); }), c.message)
        << json::canonical_json_bytes(c.value);
  // Parsing accepts this protection name on every platform; it does not try to open a root.
  EXPECT_EQ(
      refusal([&] { VaultEnvelope::from_json(with("device_key_protection", PROTECTION_DPAPI)); }),
      "(accepted)");
}

TEST_F(EnvelopeTest, MetadataMacCoversEveryMemberAndIgnoresOrder) {
  const json::Value a{{"b", 1},
                      {"a", json::Value{{"y", "z"}, {"x", json::Value(json::Array{1, 2})}}}};
  // The same data with its members in another order and an old MAC added. An equal result shows
  // that the MAC is computed over a canonical form and leaves out the metadata_mac member.
  const json::Value reordered{{"a", json::Value{{"x", json::Value(json::Array{1, 2})}, {"y", "z"}}},
                              {"b", 1},
                              {"metadata_mac", "stale"}};
  const json::Value signed_a = sign_metadata(device, a);
  EXPECT_FALSE(a.contains("metadata_mac"));
  const std::string mac = signed_a.find("metadata_mac")->as_string();
  // The MAC is stored as 64 characters of text, and the case of its letters matters below.
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_EQ(sign_metadata(device, reordered).find("metadata_mac")->as_string(), mac);
  EXPECT_EQ(refusal([&] { verify_metadata(device, signed_a); }), "(accepted)");

  json::Value deep = signed_a;
  // Changes the inner list from [1, 2] to [1, 3], to show that the MAC reaches nested values.
  deep["a"]["x"].as_array()[1] = 3;
  json::Value upper = signed_a;
  std::string upper_mac = mac;
  // The cast to unsigned char is needed because toupper is undefined for negative character
  // values.
  for (char& c : upper_mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.set("metadata_mac", upper_mac);
  json::Value short_mac = signed_a;
  short_mac.set("metadata_mac", mac.substr(1));
  json::Value number_mac = signed_a;
  number_mac.set("metadata_mac", 1);
  json::Value no_mac = signed_a;
  no_mac.erase("metadata_mac");
  TempDir other_dir;
  const DeviceRoot other = load_device_root(other_dir.path(), true);
  EXPECT_EQ(refusal([&] { verify_metadata(device, deep); }),
            "vault metadata authentication failed");
  // The upper-case form has the right type and length, so it gets as far as the comparison and
  // fails there.
  EXPECT_EQ(refusal([&] { verify_metadata(device, upper); }),
            "vault metadata authentication failed");
  EXPECT_EQ(refusal([&] { verify_metadata(other, signed_a); }),
            "vault metadata authentication failed");
  // A MAC that is too short, not text or absent is refused for its form, with a different message
  // from one that does not match.
  EXPECT_EQ(refusal([&] { verify_metadata(device, short_mac); }), "vault metadata MAC is invalid");
  EXPECT_EQ(refusal([&] { verify_metadata(device, number_mac); }), "vault metadata MAC is invalid");
  EXPECT_EQ(refusal([&] { verify_metadata(device, no_mac); }), "vault metadata MAC is invalid");
}

}  // namespace
}  // namespace pellor_tessel::vault
