// The rules command: which rules a check would use now, the built-in ones and those of the
// installed feed (verified afresh), without their patterns.
#include <iostream>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/cli/commands.hpp"
#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/feed_store.hpp"
#include "pellor_tessel/scan/rules.hpp"

namespace pellor_tessel::cli {
namespace {

// What may be shown of a rule: never its literal bytes or its digest.
json::Value rule_record(const Rule& rule, const char* origin) {
  // The source is the rule's own text, while the origin is set by the caller and tells which of
  // the two rule sets the rule came from.
  return json::Value{{"id", rule.rule_id},
                     {"kind", rule_kind_text(rule.kind)},
                     {"severity", severity_text(rule.severity)},
                     {"name", rule.name},
                     {"source", rule.source},
                     {"origin", origin}};
}

// The sequence and the expiry are optional and are left out when absent, so the line ranges from
// "Feed: " with the state alone to that text followed by "; sequence 7; expires " and the stored
// time.
std::string feed_line(const feed::FeedStatus& status) {
  std::string line = std::string("Feed: ") + feed::feed_state_text(status.state);
  if (status.sequence) line += "; sequence " + std::to_string(*status.sequence);
  if (status.expires_at) line += "; expires " + *status.expires_at;
  return line;
}

// The id, name and source are text carried by the rule, which may come from a feed, so they pass
// through console_text. Kind and severity come from the program's own text functions and are
// printed directly.
std::string rule_line(const Rule& rule) {
  return text::console_text(rule.rule_id) + "  " + rule_kind_text(rule.kind) + "  " +
         severity_text(rule.severity) + "  " + text::console_text(rule.name) + "  " +
         text::console_text(rule.source);
}

}  // namespace

// Lists the built-in rules first and the feed's after them, the same order in which build_scanner
// joins them. An invalid feed does not stop the listing; it shows in the feed line and in the exit
// code.
int command_rules(const GlobalOptions& global, bool json) {
  const std::string state = state_dir(global);
  const std::string keyring = keyring_path(global, state);
  const feed::FeedInspection inspection = feed::inspect_feed(state, keyring);
  const std::vector<Rule> built_in = scan::builtin_rules();
  if (json) {
    json::Array rules;
    for (const auto& rule : built_in) rules.push_back(rule_record(rule, "built_in"));
    for (const auto& rule : inspection.rules) rules.push_back(rule_record(rule, "feed"));
    emit_json(json::Value{{"schema", "pellor.tessel.rule-list.v1"},
                          {"generated_at", format_utc()},
                          {"state_dir", state},
                          {"feed", inspection.status.to_json()},
                          {"rules", std::move(rules)}});
  } else {
    std::cout << feed_line(inspection.status) << "\n";
    std::cout.flush();
    // The feed's error goes to standard error, so standard output holds only the feed line and the
    // rules. The flush before it keeps the two streams in order on a terminal.
    if (inspection.status.error) {
      std::cerr << "Feed error: " << text::console_text(*inspection.status.error) << "\n";
      std::cerr.flush();
    }
    for (const auto& rule : built_in) std::cout << rule_line(rule) << "\n";
    for (const auto& rule : inspection.rules) std::cout << rule_line(rule) << "\n";
    std::cout.flush();
  }
  // Invalid is the only feed state that changes the exit code; with any other state the command
  // ends with EXIT_OK, even when the feed contributes no rules.
  return inspection.status.state == feed::FeedState::Invalid ? EXIT_INCOMPLETE : EXIT_OK;
}

}  // namespace pellor_tessel::cli
