// Installation of a verified feed with anti-rollback, and inspection of the installed feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/scan/records.hpp"

namespace pellor_tessel::feed {

// What the program knows about the installed feed: "absent", "valid" or "invalid".
struct FeedStatus {
  std::string state;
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
  json::Value to_dict() const;
  // The identity by which a watch detects a changed feed.
  bool same_identity(const FeedStatus& other) const {
    return state == other.state && sequence == other.sequence &&
           payload_sha256 == other.payload_sha256 && expires_at == other.expires_at;
  }
};

struct FeedInspection {
  FeedStatus status;
  std::vector<scan::Rule> rules;  // payload order; empty unless valid
};

// Re-verifies the installed feed against the keyring and the clock. Never throws for feed
// problems: they are reported in the status.
FeedInspection inspect_feed(const std::string& state_dir, const std::string& keyring_path);
FeedInspection inspect_feed(const std::string& state_dir, const std::string& keyring_path,
                            UtcTime now);

}  // namespace pellor_tessel::feed
