// The on-demand check (alias scan): feed inspection, one scan, optional quarantine, outcome,
// last-scan summary, report file and console or JSON output.
#include <iostream>
#include <system_error>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/feed_store.hpp"
#include "pellor_tessel/inventory/inventory.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/matcher_cache.hpp"
#include "pellor_tessel/scan/rules.hpp"
#include "pellor_tessel/scan/scanner.hpp"
#include "pellor_tessel/status/last_scan.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

namespace pellor_tessel::cli {
namespace {

constexpr const char* OUTCOME_INCOMPLETE = "incomplete";
constexpr const char* OUTCOME_MATCHES = "configured_rule_matches_detected";
constexpr const char* OUTCOME_CLEAN = "no_configured_rule_matches";

std::string decide_outcome(const ScanResult& result, const feed::FeedStatus& feed) {
  if (!result.issues.empty() || feed.state == feed::FeedState::Invalid) return OUTCOME_INCOMPLETE;
  return result.findings.empty() ? OUTCOME_CLEAN : OUTCOME_MATCHES;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Hands every finding to quarantine in result order; expected failures become entries and
// issues, anything else ends the command.
json::Array quarantine_findings(ScanResult& result, const std::string& state_dir) {
  json::Array attempts;
  std::vector<ScanIssue> added;
  for (const auto& finding : result.findings) {
    try {
      const json::Value entry = vault::quarantine_finding(finding, state_dir);
      attempts.push_back(json::Value{{"id", *entry.find("id")},
                                     {"state", *entry.find("state")},
                                     {"original_path", *entry.find("original_path")},
                                     {"sha256", *entry.find("sha256")}});
    } catch (const QuarantinePartialError& e) {
      attempts.push_back(
          json::Value{{"id", e.entry_id()}, {"state", "copy_only"}, {"error", e.what()}});
      added.push_back(ScanIssue{finding.path, "quarantine_partial", e.what()});
    } catch (const PellorTesselError& e) {
      attempts.push_back(json::Value{
          {"id", json::Value()}, {"state", "failed"}, {"path", finding.path}, {"error", e.what()}});
      added.push_back(ScanIssue{finding.path, "quarantine_failed", e.what()});
    }
  }
  result.issues.insert(result.issues.end(), added.begin(), added.end());
  result.stats.errors = result.issues.size();
  return attempts;
}

}  // namespace

// Prints the console summary of a report; report_path is the --report path or empty.
void _print_check_summary(const json::Value& report, const std::string& report_path) {
  const json::Value& scan_doc = *report.find("scan");
  const json::Value& stats = *scan_doc.find("stats");
  const json::Value& feed = *report.find("feed");
  std::cout << "Pellor Tessel " << VERSION << " - on-demand deterministic check\n";
  std::cout << "Hashed " << stats.find("files_hashed")->integer_text() << " file(s), "
            << stats.find("bytes_hashed")->integer_text() << " byte(s); matched "
            << stats.find("findings")->integer_text() << " file(s); operational issues "
            << stats.find("errors")->integer_text() << ".\n";
  std::cout << "Rule feed: " << feed.find("state")->as_string() << " ("
            << feed.find("rules_count")->integer_text() << " verified rule(s)).\n";
  for (const auto& finding : scan_doc.find("findings")->as_array()) {
    std::string ids;
    for (const auto& m : finding.find("matches")->as_array()) {
      if (!ids.empty()) ids += ", ";
      ids += m.find("id")->as_string();
    }
    std::cout << "MATCH [" << upper(finding.find("severity")->as_string()) << "] "
              << text::console_text(finding.find("path")->as_string()) << " (" << ids << ")\n";
  }
  std::cout.flush();
  for (const auto& issue : scan_doc.find("issues")->as_array()) {
    std::string message = issue.find("message")->as_string();
    std::cerr << "INCOMPLETE " << text::console_text(issue.find("path")->as_string()) << ": "
              << issue.find("code")->as_string() << ": " << text::console_text(message) << "\n";
  }
  std::cerr.flush();
  const auto& attempts = report.find("quarantine")->as_array();
  if (!attempts.empty())
    std::cout << "Quarantine operations: " << attempts.size() << " (recovery copies retained).\n";
  if (!report_path.empty()) std::cout << "JSON report: " << text::console_text(report_path) << "\n";
  std::cout << "Result is rule-limited and on-demand; it is not a declaration that the system is "
               "clean.\n";
  std::cout.flush();
}

int _command_check(const Args& args) {
  const std::string state_dir = _state_dir(args);
  const std::string keyring_path = _keyring_path(args, state_dir);

  const feed::FeedInspection inspection = feed::inspect_feed(state_dir, keyring_path);
  std::vector<Rule> rules = scan::builtin_rules();
  const std::size_t built_in = rules.size();
  rules.insert(rules.end(), inspection.rules.begin(), inspection.rules.end());
  const std::size_t total = rules.size();

  scan::ScannerConfig config;
  config.max_file_bytes = args.max_file_bytes;
  config.chunk_bytes = args.chunk_bytes;
  config.cross_filesystems = args.cross_filesystems;
  config.excluded_paths = {state_dir};
  config.matcher_cache_directory = scan::matcher_cache_directory(state_dir);
  const scan::Scanner scanner(std::move(rules), config);

  const std::vector<std::string> roots =
      args.paths.empty() ? std::vector<std::string>{platform::current_directory()} : args.paths;
  ScanResult result = scanner.scan(roots);

  json::Array attempts;
  if (args.quarantine) attempts = quarantine_findings(result, state_dir);

  std::string outcome = decide_outcome(result, inspection.status);
  try {
    status::save_last_scan(state_dir,
                           {result.completed_at, result.findings.size(), result.issues.size(),
                            result.stats.files_hashed, result.stats.bytes_hashed, outcome});
  } catch (const std::system_error& e) {
    result.issues.push_back(ScanIssue{state_dir, "status_summary_failed", e.what()});
    result.stats.errors = result.issues.size();
    outcome = OUTCOME_INCOMPLETE;
  }

  const json::Value report{
      {"schema", "pellor.tessel.report.v1"},
      {"version", VERSION},
      {"generated_at", format_utc()},
      {"command", args.command},
      {"outcome", outcome},
      {"policy",
       json::Value{{"scanner_mode", "on-demand"},
                   {"feed_behavior", "data-only rules; no commands or actions are accepted"},
                   {"quarantine_requested", args.quarantine},
                   {"real_time_protection", false}}},
      {"inventory", inventory::collect_inventory()},
      {"feed", inspection.status.to_json()},
      {"rules",
       json::Value{
           {"built_in", built_in}, {"verified_feed", inspection.rules.size()}, {"total", total}}},
      {"scan", result.to_json()},
      {"quarantine", std::move(attempts)},
      {"limitations",
       json::Array{
           "No configured match does not prove that a system is clean.",
           "Files above the configured size limit, unreadable files, links, special files, and "
           "skipped filesystems are not inspected.",
           "This MVP has no kernel driver, behavior monitoring, memory scanning, cloud reputation, "
           "or real-time protection."}}};

  std::string report_path;
  if (args.report) {
    report_path = absolute_unnormalized(*args.report);
    atomic_write_json(report_path, report, 0600);
  }
  if (args.json) {
    _emit_json(report);
  } else {
    _print_check_summary(report, report_path);
  }
  if (outcome == OUTCOME_INCOMPLETE) return EXIT_INCOMPLETE;
  return result.findings.empty() ? EXIT_OK : EXIT_FINDINGS;
}

}  // namespace pellor_tessel::cli
