// Installation of a verified feed with anti-rollback, and inspection of the installed feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/records.hpp"
#include "pellor_tessel/core/state_folder.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/verify.hpp"

namespace pellor_tessel::feed {

inline constexpr const char* STATE_SCHEMA = "pellor.tessel.feed-state.v1";
inline constexpr std::size_t MAX_STATE_BYTES = 65536;
// The most JSON values a feed state file may hold: the program writes 6 (the object and its
// five members).
inline constexpr std::size_t MAX_STATE_VALUES = 64;

// What the program knows about the installed feed.
enum class FeedState { Absent, Valid, Invalid };
// "absent", "valid" or "invalid".
const char* feed_state_text(FeedState state);

struct FeedStatus {
  FeedState state = FeedState::Absent;
  std::string path;
  std::string keyring_path;
  std::optional<int64_t> sequence;
  std::optional<std::string> key_id;
  int64_t rules_count = 0;
  std::optional<std::string> generated_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> payload_sha256;
  std::optional<std::string> error;
  // All ten members; absent values are null.
  json::Value to_json() const;
  // The identity by which a watch detects a changed feed.
  bool same_identity(const FeedStatus& other) const {
    return state == other.state && sequence == other.sequence &&
           payload_sha256 == other.payload_sha256 && expires_at == other.expires_at;
  }
};

struct FeedInspection {
  FeedStatus status;
  std::vector<Rule> rules;  // payload order; empty unless valid
};

// Outcome of an installation: the feed was written, or the same feed was already installed.
enum class InstallOutcome { Installed, Unchanged };
// "installed" or "unchanged".
const char* install_outcome_text(InstallOutcome outcome);

struct InstallResult {
  InstallOutcome outcome = InstallOutcome::Installed;
  VerifiedFeed feed;
};

// Takes the feed update lock of the state directory without waiting; released when the guard
// goes. Throws FeedError "another feed update is already in progress" when another holds it.
[[nodiscard]] FileLock update_lock(const std::string& state_dir);

// Verifies raw against the keyring at now, then under the update lock applies the
// anti-rollback rules and writes the feed document and the feed state, each atomically.
// Throws FeedError (nothing written) or OsError from the writes.
[[nodiscard]] InstallResult install_feed(std::string_view raw, const std::string& state_dir,
                                         const std::string& keyring_path, UtcTime now);
[[nodiscard]] InstallResult install_feed(std::string_view raw, const std::string& state_dir,
                                         const std::string& keyring_path);

// Reads and validates the feed state file of the held feed folder; nothing when it does not
// exist. Throws FeedError (anything but a regular file there is refused by its path).
std::optional<json::Value> read_feed_state(const StateFolder& feed_folder);

// Re-verifies the installed feed against the keyring and the clock. Never throws for feed
// problems: they are reported in the status.
FeedInspection inspect_feed(const std::string& state_dir, const std::string& keyring_path);
FeedInspection inspect_feed(const std::string& state_dir, const std::string& keyring_path,
                            UtcTime now);

}  // namespace pellor_tessel::feed
