/*
 * Reads a keyring file and turns it into a Keyring, refusing the whole file when one record is
 * bad. load_keyring does the bounded read and passes the bytes to parse_keyring, which checks the
 * root and then adds records one at a time, each tested against those already added. Revoked keys
 * and keys outside their validity window are loaded like the others, so whoever looks up a key has
 * to judge its status and dates.
 */
#include "pellor_tessel/feed/keyring.hpp"

#include <cerrno>

#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/feed/fields.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::feed {

namespace {
// The two names missing from KEY_RECORD_REQUIRED are optional, so a record has four to six members
// and an exact member check would not fit.
const std::vector<std::string_view> KEY_RECORD_MEMBERS = {"key_id",     "algorithm",  "status",
                                                          "public_key", "not_before", "not_after"};
const std::vector<std::string_view> KEY_RECORD_REQUIRED = {"key_id", "algorithm", "status",
                                                           "public_key"};

TrustedKey parse_key_record(const json::Value& entry, std::size_t index, const Keyring& loaded) {
  const std::string at = std::to_string(index);
  if (!entry.is_object()) throw FeedError("keyring key " + at + " must be an object");
  for (const auto& required : KEY_RECORD_REQUIRED)
    if (!entry.contains(required)) throw FeedError("keyring key " + at + " has invalid fields");
  for (const auto& member : entry.as_object()) {
    bool allowed = false;
    for (const auto& name : KEY_RECORD_MEMBERS) allowed = allowed || member.key == name;
    if (!allowed) throw FeedError("keyring key " + at + " has invalid fields");
  }
  TrustedKey key;
  // The id is checked first because later messages name the key by it; until then only the index
  // can identify the record.
  key.key_id = require_bounded_text(*entry.find("key_id"), "keys[" + at + "].key_id", 3, 128);
  if (!matches_rule_id(key.key_id))
    throw FeedError("keys[" + at + "].key_id has an invalid format");
  // find returns the first match, so a second record with the same id, perhaps a revoked one after
  // an active one, would be ignored if it were let in.
  if (loaded.find(key.key_id)) throw FeedError("duplicate key_id rejected: " + key.key_id);
  const json::Value& algorithm = *entry.find("algorithm");
  if (!algorithm.is_string() || algorithm.as_string() != "ed25519")
    throw FeedError("key " + key.key_id + " uses an unsupported algorithm");
  const json::Value& status = *entry.find("status");
  if (!status.is_string() || (status.as_string() != "active" && status.as_string() != "revoked"))
    throw FeedError("key " + key.key_id + " has an invalid status");
  key.status = status.as_string();
  key.public_key = require_base64(*entry.find("public_key"), "key " + key.key_id + " public_key",
                                  ED25519_PUBLIC_KEY_BYTES);
  // A missing bound leaves the field unset, but a bound present as null is refused by
  // require_timestamp.
  if (const json::Value* v = entry.find("not_before"))
    key.not_before = require_timestamp(*v, "not_before");
  if (const json::Value* v = entry.find("not_after"))
    key.not_after = require_timestamp(*v, "not_after");
  // Equal bounds are refused too. With only one bound there is nothing to compare.
  if (key.not_before && key.not_after && *key.not_after <= *key.not_before)
    throw FeedError("key " + key.key_id + " validity window is inverted");
  return key;
}
}  // namespace

// Returns a pointer into this keyring, which must outlive its use, or null for an unknown id.
const TrustedKey* Keyring::find(std::string_view key_id) const {
  for (const auto& key : keys_)
    if (key.key_id == key_id) return &key;
  return nullptr;
}

Keyring parse_keyring(std::string_view raw) {
  const json::Value root = parse_feed_json(
      raw, MAX_KEYRING_VALUES,
      "keyring holds more than " + std::to_string(MAX_KEYRING_VALUES) + " JSON values");
  if (!root.is_object()) throw FeedError("keyring root must be an object");
  require_exact_members(root, {"schema", "keys"}, "keyring");
  const json::Value& schema = *root.find("schema");
  if (!schema.is_string() || schema.as_string() != KEYRING_SCHEMA)
    throw FeedError("unsupported keyring schema: " + quoted_value(schema));
  const json::Value& keys = *root.find("keys");
  if (!keys.is_array() || keys.as_array().size() > MAX_KEYRING_KEYS)
    throw FeedError("keyring keys must be an array with at most 64 entries");
  Keyring keyring;
  std::size_t index = 0;
  // The argument is fully evaluated before add runs, so the record is compared with the earlier
  // keys and not with itself.
  for (const auto& entry : keys.as_array()) keyring.add(parse_key_record(entry, index++, keyring));
  return keyring;
}

Keyring load_keyring(const std::string& path, bool regular_only) {
  BoundedRead read;
  try {
    // The status first, so that a socket is named as what it is rather than as a failed open.
    if (regular_only && !platform::stat(path).is_regular())
      throw OsError(ENXIO, "not a regular file", path, "");
    const platform::UniqueFd in = platform::open_read(path);
    // The path may lead to another file by the time it is opened, so the descriptor that will be
    // read is tested again.
    if (regular_only && !platform::fstat(in.get(), path).is_regular())
      throw OsError(ENXIO, "not a regular file", path, "");
    read = read_bounded_fd(in.get(), path, MAX_KEYRING_BYTES);
  } catch (const OsError& e) {
    // The refusals thrown above arrive here too. reason() supplies the cause, and the path is
    // added by hand.
    throw FeedError("cannot read keyring: " + path + ": " + e.reason());
  }
  // An oversized file is flagged, not thrown, so it has to be stopped here before its bytes are
  // parsed.
  if (read.too_large) throw FeedError("keyring is larger than 256 KiB");
  return parse_keyring(read.bytes);
}

}  // namespace pellor_tessel::feed
