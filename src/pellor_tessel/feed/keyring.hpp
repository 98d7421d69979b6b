// The keyring of trusted Ed25519 public keys: the file format, its limits, and the loaded
// mapping from key id to TrustedKey in file order. Loading makes no test against the clock;
// a feed naming a key decides that. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellor_tessel/core/time.hpp"

namespace pellor_tessel::feed {

inline constexpr const char* KEYRING_SCHEMA = "pellor.tessel.keyring.v1";
inline constexpr std::size_t MAX_KEYRING_BYTES = 262144;
inline constexpr std::size_t MAX_KEYRING_KEYS = 64;
// The most JSON values a keyring file may hold, beside its byte bound. The largest keyring the
// engine loads, 64 records of six members, holds 1 + 2 + 64 x 7 = 451; the rest leaves room
// for a keyring just past its rules (a 65th key, a member too many) to get its own refusal.
inline constexpr std::size_t MAX_KEYRING_VALUES = 1024;
static_assert(3 + 7 * MAX_KEYRING_KEYS <= MAX_KEYRING_VALUES);
inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// One trusted key; its window is [not_before, not_after).
struct TrustedKey {
  std::string key_id;
  std::string public_key;  // 32 raw bytes
  std::string status;      // "active" or "revoked"
  std::optional<UtcTime> not_before;
  std::optional<UtcTime> not_after;
};

// Loaded keyring: keys in file order; revoked keys stay so a feed is refused as revoked.
class Keyring {
 public:
  const TrustedKey* find(std::string_view key_id) const;
  const std::vector<TrustedKey>& keys() const { return keys_; }
  void add(TrustedKey key) { keys_.push_back(std::move(key)); }

 private:
  std::vector<TrustedKey> keys_;
};

// Reads and validates the keyring file (links followed). With regular_only, anything but a
// regular file is refused ("not a regular file") instead of read, so that a FIFO never holds
// the read up. Throws FeedError.
[[nodiscard]] Keyring load_keyring(const std::string& path, bool regular_only = false);
// Validates keyring bytes already read (the size bound is the caller's). Throws FeedError.
[[nodiscard]] Keyring parse_keyring(std::string_view raw);

}  // namespace pellor_tessel::feed
