#include "pellor_tessel/core/records.hpp"

namespace pellor_tessel {

int severity_rank(const std::string& severity) {
  for (int i = 0; i < 5; ++i)
    if (severity == SEVERITIES[i]) return i;
  return -1;
}

std::string highest_severity(const std::vector<std::string>& values) {
  std::string best = "info";
  int best_rank = 0;
  for (const auto& v : values) {
    const int rank = severity_rank(v);
    if (rank > best_rank) {
      best_rank = rank;
      best = v;
    }
  }
  return best;
}

json::Value Rule::public_dict() const {
  return json::Value{{"id", rule_id},
                     {"name", name},
                     {"kind", kind},
                     {"severity", severity},
                     {"description", description},
                     {"source", source}};
}

RuleMatch RuleMatch::from_rule(const Rule& rule) {
  return RuleMatch{rule.rule_id,  rule.name,        rule.kind,
                   rule.severity, rule.description, rule.source};
}

json::Value RuleMatch::to_json() const {
  return json::Value{{"id", rule_id},
                     {"name", name},
                     {"kind", kind},
                     {"severity", severity},
                     {"description", description},
                     {"source", source}};
}

json::Value FileFinding::to_json() const {
  json::Array list;
  for (const auto& m : matches) list.push_back(m.to_json());
  return json::Value{{"path", path},         {"sha256", sha256},
                     {"size", size},         {"modified_at", modified_at},
                     {"severity", severity}, {"matches", std::move(list)}};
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
  if (skipped_by_pattern) out["skipped_by_pattern"] = *skipped_by_pattern;
  return out;
}

json::Value ScanResult::to_json() const {
  json::Array root_list, finding_list, issue_list;
  for (const auto& r : roots) root_list.emplace_back(r);
  for (const auto& f : findings) finding_list.push_back(f.to_json());
  for (const auto& i : issues) issue_list.push_back(i.to_json());
  return json::Value{{"started_at", started_at},        {"completed_at", completed_at},
                     {"roots", std::move(root_list)},   {"findings", std::move(finding_list)},
                     {"issues", std::move(issue_list)}, {"stats", stats.to_json()}};
}

}  // namespace pellor_tessel
