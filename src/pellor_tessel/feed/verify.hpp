// Verification of a feed document: the envelope, the Ed25519 signature over the canonical
// payload bytes, then the payload and its rules. Nothing inside the payload is interpreted
// before the signature verifies. Thread-safe (no shared state).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/records.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/keyring.hpp"

namespace pellor_tessel::feed {

inline constexpr const char* ENVELOPE_SCHEMA = "pellor.tessel.feed.v1";
inline constexpr const char* PAYLOAD_SCHEMA = "pellor.tessel.rules.v1";
inline constexpr std::size_t MAX_FEED_BYTES = 2097152;
inline constexpr std::size_t MAX_RULES = 2048;
inline constexpr std::size_t MAX_LITERAL_BYTES = 4096;
// The most JSON values a feed document may hold, beside its byte bound. The largest feed that
// verifies holds 1 + 4 + 1 + 4 + 1 + MAX_RULES x 8 = 16,395 (envelope, payload, rules array,
// then each rule and its seven members); the rest leaves room for a feed just past its rules
// (a rule too many, a member too many) to get its own refusal.
inline constexpr std::size_t MAX_FEED_VALUES = 32768;
static_assert(11 + 8 * MAX_RULES <= MAX_FEED_VALUES);
inline constexpr std::chrono::days MAX_FEED_LIFETIME{90};
inline constexpr std::chrono::minutes MAX_CLOCK_SKEW{5};
inline constexpr const char* RESERVED_RULE_PREFIX = "builtin:";

// The result of a successful verification.
struct VerifiedFeed {
  json::Value document;  // the whole envelope as parsed
  int64_t sequence = 0;
  UtcTime generated_at;
  UtcTime expires_at;
  std::string key_id;
  std::string payload_sha256;  // of the canonical payload bytes, lower-case hex
  std::vector<Rule> rules;
};

// Verifies the complete document bytes against the keyring at now. Throws FeedError with the
// message of the first problem found.
[[nodiscard]] VerifiedFeed verify_feed_document(std::string_view raw, const Keyring& keyring,
                                                UtcTime now);
[[nodiscard]] VerifiedFeed verify_feed_document(std::string_view raw, const Keyring& keyring);
// The same verification, for a caller that needs the rules and facts but not the parsed
// envelope (the installed feed, read on every inspection): the text's storage is reused and
// `document` is left null, which saves copying megabytes of patterns. A document of more than
// MAX_FEED_VALUES values is refused as one of too many bytes is: "installed feed exceeds the
// size limit".
[[nodiscard]] VerifiedFeed verify_feed_rules(std::string raw, const Keyring& keyring, UtcTime now);

// Whether signature is a valid pure Ed25519 signature of message under the raw public key.
bool ed25519_verify(std::string_view public_key, std::string_view signature,
                    std::string_view message);

}  // namespace pellor_tessel::feed
