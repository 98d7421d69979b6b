// Plain records that carry rules into the scanner and results out of it, with their JSON
// forms: Rule, RuleMatch, FileFinding, ScanIssue, ScanStats, ScanResult.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellor_tessel/core/json.hpp"

namespace pellor_tessel {

// What a rule compares: the whole file's SHA-256 or an exact byte sequence within it.
enum class RuleKind { Sha256, Literal };
// Rule severities, lowest first (a finding takes the highest of its matches).
enum class Severity { Info, Low, Medium, High, Critical };

// The texts of reports and feeds ("sha256", "literal"; "info" .. "critical"), and back; an
// unknown text gives nothing.
const char* rule_kind_text(RuleKind kind);
std::optional<RuleKind> parse_rule_kind(std::string_view text);
const char* severity_text(Severity severity);
std::optional<Severity> parse_severity(std::string_view text);

// The longest texts a rule of a feed may carry, in characters (the built-in rules' are
// shorter). Whatever keeps rule texts (the quarantine's entry metadata) is sized by them.
inline constexpr std::size_t RULE_ID_MAX_CHARS = 128;
inline constexpr std::size_t RULE_NAME_MAX_CHARS = 160;
inline constexpr std::size_t RULE_DESCRIPTION_MAX_CHARS = 500;
inline constexpr std::size_t RULE_SOURCE_MAX_CHARS = 300;

// One detection rule: a whole-file SHA-256 or an exact byte sequence.
struct Rule {
  std::string rule_id;
  std::string name;
  RuleKind kind = RuleKind::Literal;
  Severity severity = Severity::Info;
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
  RuleKind kind = RuleKind::Literal;
  Severity severity = Severity::Info;
  std::string description;
  std::string source;
  static RuleMatch from_rule(const Rule& rule);
  json::Value to_json() const;
  friend bool operator==(const RuleMatch&, const RuleMatch&) = default;
};

// Where inside a container (an archive or compressed file) a finding lies: the member names
// from the outermost container inwards, and the member's own digest and size.
struct ArchiveMember {
  std::vector<std::string> chain;
  std::string sha256;
  int64_t size = 0;
  json::Value to_json() const;
  friend bool operator==(const ArchiveMember&, const ArchiveMember&) = default;
};

// A file on which at least one rule matched.
struct FileFinding {
  std::string path;
  std::string sha256;
  int64_t size = 0;
  std::string modified_at;
  Severity severity = Severity::Info;  // the highest of the matches
  std::vector<RuleMatch> matches;
  // For a match inside a container: the member. path, sha256, size and modified_at are then the
  // container file's, so that quarantine takes the whole container.
  std::optional<ArchiveMember> member = std::nullopt;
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
  // Containers handed to the archive reader and the members read from them; present only when
  // archives are inspected.
  std::optional<uint64_t> archives_inspected;
  std::optional<uint64_t> archive_members_inspected;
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

}  // namespace pellor_tessel
