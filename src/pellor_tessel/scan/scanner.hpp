// The scanner: a deterministic, link-refusing walk of roots that reads every regular file once
// in chunks, hashing it with SHA-256 and searching it for every literal rule.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pellor_tessel/core/records.hpp"

namespace pellor_tessel::scan {

inline constexpr int64_t DEFAULT_MAX_FILE_BYTES = 67108864;
inline constexpr int64_t DEFAULT_CHUNK_BYTES = 1048576;
inline constexpr int64_t MAX_FILE_BYTES_LIMIT = 17179869184;
inline constexpr int64_t MIN_CHUNK_BYTES = 4096;
inline constexpr int64_t MAX_CHUNK_BYTES = 16777216;

struct ScannerConfig {
  int64_t max_file_bytes = DEFAULT_MAX_FILE_BYTES;
  int64_t chunk_bytes = DEFAULT_CHUNK_BYTES;
  bool cross_filesystems = false;
  std::vector<std::string> excluded_paths;
  // Threads that inspect files while the walk goes on: 0 = one per core, 1 = everything on the
  // calling thread. The report is the same for any count; only the times differ.
  unsigned worker_threads = 0;
};

// Built once per command; immutable afterwards. One caller at a time.
class Scanner {
 public:
  // Validates the configuration and rules; throws ScanConfigurationError.
  explicit Scanner(std::vector<Rule> rules, ScannerConfig config = {});
  ~Scanner();
  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;

  // Scans the roots (files or directories). Throws ScanConfigurationError for an empty list
  // and Interrupted when Ctrl-C arrives; every file-system failure becomes an issue.
  ScanResult scan(const std::vector<std::string>& roots) const;

  // All rules sorted by rule_id.
  const std::vector<Rule>& rules() const;
  const ScannerConfig& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellor_tessel::scan
