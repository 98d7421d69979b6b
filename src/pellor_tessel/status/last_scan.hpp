// The last-scan summary kept between runs for the status command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "pellor_tessel/core/json.hpp"

namespace pellor_tessel::status {

inline constexpr const char* LAST_SCAN_SCHEMA = "pellor.tessel.last-scan.v2";
inline constexpr const char* LEGACY_LAST_SCAN_SCHEMA = "pellor.tessel.last-scan.v1";

std::string last_scan_path(const std::string& state_dir);

struct LastScanSummary {
  std::string completed_at;
  uint64_t findings = 0;
  uint64_t issues = 0;
  uint64_t files_hashed = 0;
  uint64_t bytes_hashed = 0;
  std::string outcome;
};

// Writes the current format atomically with mode 0600. Throws OsError.
void save_last_scan(const std::string& state_dir, const LastScanSummary& summary);

struct LoadedLastScan {
  std::optional<json::Value> summary;  // all seven members
  std::optional<std::string> error;
};

// Loads and validates the summary; never throws for a damaged file.
LoadedLastScan load_last_scan(const std::string& state_dir);

}  // namespace pellor_tessel::status
