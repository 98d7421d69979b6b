// Plain records that carry rules into the scanner and results out of it, with their JSON
// forms: Rule, RuleMatch, FileFinding, ScanIssue, ScanStats, ScanResult.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/core/json.hpp"

namespace pellor_tessel {

// Severity texts in rank order.
inline constexpr const char* SEVERITIES[] = {"info", "low", "medium", "high", "critical"};
// Rank of a severity text ("info" 0 .. "critical" 4); -1 for an unknown text.
int severity_rank(const std::string& severity);

inline constexpr const char* KIND_SHA256 = "sha256";
inline constexpr const char* KIND_LITERAL = "literal";

// One detection rule: a whole-file SHA-256 or an exact byte sequence.
struct Rule {
  std::string rule_id;
  std::string name;
  std::string kind;      // "sha256" or "literal"
  std::string severity;  // one of SEVERITIES
  std::string description;
  std::string source;
  std::optional<std::string> digest;   // 64 lower-case hex digits, sha256 rules only
  std::optional<std::string> literal;  // raw bytes, literal rules only
  // The rule without its pattern: id, name, kind, severity, description, source.
  json::Value public_dict() const;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// One matching rule on one file (the rule without its pattern).
struct RuleMatch {
  std::string rule_id;
  std::string name;
  std::string kind;
  std::string severity;
  std::string description;
  std::string source;
  static RuleMatch from_rule(const Rule& rule);
  json::Value to_json() const;
  friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
};

// A file on which at least one rule matched.
struct FileFinding {
  std::string path;
  std::string sha256;
  int64_t size = 0;
  std::string modified_at;
  std::string severity;
  std::vector<RuleMatch> matches;
  json::Value to_json() const;
  friend bool operator==(const FileFinding&, const FileFinding&) = default;
};

// One reason why a scan is incomplete.
struct ScanIssue {
  std::string path;
  std::string code;
  std::string message;
  json::Value to_json() const;
  friend bool operator==(const ScanIssue&, const ScanIssue&) = default;
};

struct ScanStats {
  uint64_t roots_requested = 0;
  uint64_t files_hashed = 0;
  uint64_t bytes_hashed = 0;
  uint64_t findings = 0;
  uint64_t errors = 0;
  uint64_t skipped_symlinks = 0;
  uint64_t skipped_special = 0;
  uint64_t skipped_too_large = 0;
  uint64_t skipped_filesystems = 0;
  uint64_t skipped_excluded = 0;
  // Entries left out by exclusion patterns; present only when patterns were given, so a
  // report without them keeps its form.
  std::optional<uint64_t> skipped_by_pattern;
  json::Value to_json() const;
  friend bool operator==(const ScanStats&, const ScanStats&) = default;
};

struct ScanResult {
  std::string started_at;
  std::string completed_at;
  std::vector<std::string> roots;
  std::vector<FileFinding> findings;
  std::vector<ScanIssue> issues;
  ScanStats stats;
  json::Value to_json() const;
  friend bool operator==(const ScanResult&, const ScanResult&) = default;
};

// The highest-ranked severity of the values; "info" for none.
std::string highest_severity(const std::vector<std::string>& values);

}  // namespace pellor_tessel
