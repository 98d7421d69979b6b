/*
 * Turns rules and scan results into JSON values, and rule kinds and severities into their texts
 * and back. ScanResult::to_json is the outermost call: it has each finding, issue and the
 * statistics convert themselves, and a finding does the same with its matches and archive member.
 * The conversion to JSON goes one way; only the two enums are also parsed.
 */
#include "pellor_tessel/core/records.hpp"

namespace pellor_tessel {

namespace {

// Indexed by the value of Severity, so the order must stay that of the enum.
constexpr const char* SEVERITY_TEXTS[] = {"info", "low", "medium", "high", "critical"};

}  // namespace

const char* rule_kind_text(RuleKind kind) {
  // Every kind other than Sha256 comes out as "literal", so a new kind needs its own case here.
  return kind == RuleKind::Sha256 ? "sha256" : "literal";
}

// The match is exact and case-sensitive: "SHA256" gives nothing.
std::optional<RuleKind> parse_rule_kind(std::string_view text) {
  if (text == "sha256") return RuleKind::Sha256;
  if (text == "literal") return RuleKind::Literal;
  return std::nullopt;
}

const char* severity_text(Severity severity) {
  // There is no range check: the value must be one of the enumerators.
  return SEVERITY_TEXTS[static_cast<int>(severity)];
}

std::optional<Severity> parse_severity(std::string_view text) {
  // Critical is the upper bound, so a severity added after it would not be parsed until this line
  // changes. "high" matches at index 3, which is Severity::High.
  for (int i = 0; i <= static_cast<int>(Severity::Critical); ++i)
    if (text == SEVERITY_TEXTS[i]) return static_cast<Severity>(i);
  return std::nullopt;
}

json::Value Rule::public_dict() const {
  // Going through RuleMatch keeps both JSON forms alike and leaves out digest and literal.
  return RuleMatch::from_rule(*this).to_json();
}

RuleMatch RuleMatch::from_rule(const Rule& rule) {
  // Filled by position in the field order of RuleMatch. Four of the fields are strings, so
  // swapping two of them would still compile.
  return RuleMatch{rule.rule_id,  rule.name,        rule.kind,
                   rule.severity, rule.description, rule.source};
}

json::Value RuleMatch::to_json() const {
  return json::Value{{"id", rule_id},
                     {"name", name},
                     {"kind", rule_kind_text(kind)},
                     {"severity", severity_text(severity)},
                     {"description", description},
                     {"source", source}};
}

json::Value ArchiveMember::to_json() const {
  json::Array names;
  for (const auto& name : chain) names.emplace_back(name);
  return json::Value{{"chain", std::move(names)}, {"sha256", sha256}, {"size", size}};
}

// The severity is written as stored, not worked out from the matches; whoever fills the record
// must set it to their highest.
json::Value FileFinding::to_json() const {
  json::Array list;
  for (const auto& m : matches) list.push_back(m.to_json());
  json::Value out{{"path", path},
                  {"sha256", sha256},
                  {"size", size},
                  {"modified_at", modified_at},
                  {"severity", severity_text(severity)},
                  {"matches", std::move(list)}};
  // For a file outside any container the key is absent, not null.
  if (member) out["member"] = member->to_json();
  return out;
}

json::Value ScanIssue::to_json() const {
  return json::Value{{"path", path}, {"code", code}, {"message", message}};
}

json::Value ScanStats::to_json() const {
  json::Value out{{"roots_requested", roots_requested},
                  {"files_hashed", files_hashed},
                  {"bytes_hashed", bytes_hashed},
                  {"findings", findings},
                  {"errors", errors},
                  {"skipped_symlinks", skipped_symlinks},
                  {"skipped_special", skipped_special},
                  {"skipped_too_large", skipped_too_large},
                  {"skipped_filesystems", skipped_filesystems},
                  {"skipped_excluded", skipped_excluded}};
  // The test is for presence, not for the number: a counter set to 0 is still written, an unset
  // one leaves no key.
  if (skipped_by_pattern) out["skipped_by_pattern"] = *skipped_by_pattern;
  if (archives_inspected) out["archives_inspected"] = *archives_inspected;
  if (archive_members_inspected) out["archive_members_inspected"] = *archive_members_inspected;
  return out;
}

json::Value ScanResult::to_json() const {
  json::Array root_list, finding_list, issue_list;
  for (const auto& r : roots) root_list.emplace_back(r);
  for (const auto& f : findings) finding_list.push_back(f.to_json());
  for (const auto& i : issues) issue_list.push_back(i.to_json());
  // The counts in stats are independent of the lists: stats.findings is not derived from the
  // length of findings.
  return json::Value{{"started_at", started_at},        {"completed_at", completed_at},
                     {"roots", std::move(root_list)},   {"findings", std::move(finding_list)},
                     {"issues", std::move(issue_list)}, {"stats", stats.to_json()}};
}

}  // namespace pellor_tessel
