// The on-demand check (alias scan): feed inspection, one scan, optional quarantine, outcome,
// last-scan summary, report file and console or JSON output.
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/cli/commands.hpp"
#include "pellor_tessel/cli/feed_notice.hpp"
#include "pellor_tessel/cli/progress.hpp"
#include "pellor_tessel/cli/scanning.hpp"
#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/inventory/inventory.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/platform/terminal.hpp"
#include "pellor_tessel/scan/name_order.hpp"
#include "pellor_tessel/status/last_scan.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

namespace pellor_tessel::cli {
namespace {

const char* const LIMITATIONS[] = {
    "No configured match does not prove that a system is clean.",
    "Files above the configured size limit, unreadable files, links, special files, and skipped "
    "filesystems are not inspected.",
    "This MVP has no kernel driver, behavior monitoring, memory scanning, cloud reputation, or "
    "real-time protection.",
};

// Everything the report and the console summary are made of.
struct CheckRun {
  feed::FeedStatus feed;
  RuleCounts rules;
  ScanResult result;
  std::vector<QuarantineAttempt> attempts;
  Outcome outcome = Outcome::Clean;
  std::optional<std::vector<SkippedPaths::Item>> skipped;  // with --list-skipped
  std::vector<scan::UninspectedRoot> uninspected_roots;    // for the console only
};

// Hands every finding to quarantine in result order; the issues of attempts that did not
// complete follow the scan's sorted issues, in finding order.
void quarantine_findings(CheckRun& run, const std::string& state_dir,
                         const vault::QuarantineRoots& roots) {
  // Findings inside one container share its path: the container is moved once, for the first.
  const std::string* previous = nullptr;
  for (const auto& finding : run.result.findings) {
    if (previous && *previous == finding.path) continue;
    previous = &finding.path;
    run.attempts.push_back(attempt_quarantine(finding, state_dir, roots));
  }
  for (const auto& attempt : run.attempts)
    if (auto issue = attempt.issue()) run.result.issues.push_back(std::move(*issue));
  run.result.stats.errors = run.result.issues.size();
}

// Saves the last-scan summary; a failure to write it makes the run incomplete.
void save_summary(CheckRun& run, const std::string& state_dir) {
  const ScanResult& r = run.result;
  try {
    status::save_last_scan(
        state_dir, {r.completed_at, r.findings.size(), r.issues.size(), r.stats.files_hashed,
                    r.stats.bytes_hashed, outcome_text(run.outcome)});
  } catch (const std::system_error& e) {
    run.result.issues.push_back(ScanIssue{state_dir, "status_summary_failed", e.what()});
    run.result.stats.errors = run.result.issues.size();
    run.outcome = Outcome::Incomplete;
  }
}

json::Value build_report(const CheckRun& run, const CheckOptions& options) {
  json::Array attempts;
  for (const auto& attempt : run.attempts) attempts.push_back(attempt.to_json());
  json::Value document{
      {"schema", "pellor.tessel.report.v1"},
      {"version", VERSION},
      {"generated_at", format_utc()},
      {"command", options.command},
      {"outcome", outcome_text(run.outcome)},
      {"policy",
       json::Value{{"scanner_mode", "on-demand"},
                   {"feed_behavior", "data-only rules; no commands or actions are accepted"},
                   {"quarantine_requested", options.quarantine},
                   {"real_time_protection", false}}},
      {"inventory", inventory::collect_inventory()},
      {"feed", run.feed.to_json()},
      {"rules", run.rules.to_json()},
      {"scan", run.result.to_json()},
      {"quarantine", std::move(attempts)},
      {"limitations", json::Array(std::begin(LIMITATIONS), std::end(LIMITATIONS))}};
  if (run.skipped) document.set("skipped", skipped_json(*run.skipped));
  return document;
}

// What was met but not read, and the way to have it read, for the error stream; empty when
// nothing of the kind was skipped. The counters alone are easy to miss: a FIFO or an
// oversize file given as the only path otherwise reads as a clean scan of nothing, so the
// paths named that were themselves not read are named, with why.
std::string not_inspected_line(const ScanStats& stats,
                               const std::vector<scan::UninspectedRoot>& roots) {
  std::string line;
  auto part = [&line](const std::string& text) {
    line += line.empty() ? "Not inspected: " : "; ";
    line += text;
  };
  auto add = [&part](uint64_t count, const char* what) {
    if (count != 0) part(std::to_string(count) + what);
  };
  add(stats.skipped_symlinks, " link(s), never followed (name the link's target to scan it)");
  add(stats.skipped_special, " special file(s) (devices, FIFOs, sockets, generated files)");
  add(stats.skipped_too_large, " file(s) above the size limit (raise --max-file-bytes)");
  add(stats.skipped_filesystems,
      " directory(ies) on another file system, not entered (add --cross-filesystems to enter "
      "them)");
  if (!roots.empty()) {
    std::string named = roots.size() == 1 ? "the named path " : "the named paths ";
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (i != 0) named += ", ";
      named += text::console_text(roots[i].path) + " (" + roots[i].reason + ")";
    }
    part(named);
  }
  if (!line.empty()) line += ".";
  return line;
}

// The console summary; report_path is the absolute --report path or empty. Quiet keeps only
// what asks for attention: MATCH and INCOMPLETE lines and the feed's error.
void print_check_summary(const CheckRun& run, const std::string& report_path, bool quiet) {
  const ScanStats& stats = run.result.stats;
  if (!quiet) {
    std::cout << "Pellor Tessel " << VERSION << " - on-demand deterministic check\n";
    std::cout << "Hashed " << stats.files_hashed << " file(s), " << stats.bytes_hashed
              << " byte(s); matched " << stats.findings << " file(s); operational issues "
              << stats.errors << ".\n";
    if (stats.archives_inspected)
      std::cout << "Archives: read " << *stats.archives_inspected << " archive(s), "
                << stats.archive_members_inspected.value_or(0) << " member(s).\n";
    std::cout << "Rule feed: " << feed::feed_state_text(run.feed.state) << " ("
              << run.feed.rules_count << " verified rule(s)).\n";
  }
  if (run.feed.state == feed::FeedState::Invalid && run.feed.error) {
    // Without it the person at the terminal sees "invalid" and an exit code, not why.
    std::cout.flush();
    std::cerr << "Feed error: " << text::console_text(*run.feed.error) << "\n";
    std::cerr.flush();
  }
  // Also when quiet: it is the one feed line that asks for something to be done.
  if (const auto notice = feed_expiry_notice(run.feed)) {
    std::cout.flush();
    std::cerr << *notice << "\n";
    std::cerr.flush();
  }
  for (const auto& finding : run.result.findings) std::cout << match_line(finding) << "\n";
  // Asked for by name, so printed also when quiet.
  if (run.skipped)
    for (const auto& item : *run.skipped) std::cout << skipped_line(item) << "\n";
  std::cout.flush();
  for (const auto& issue : run.result.issues)
    std::cerr << issue_line(issue.path, issue.code, issue.message) << "\n";
  if (const std::string skipped = not_inspected_line(stats, run.uninspected_roots);
      !skipped.empty() && !quiet)
    std::cerr << skipped << "\n";
  std::cerr.flush();
  if (quiet) return;
  if (!run.attempts.empty())
    std::cout << "Quarantine operations: " << run.attempts.size()
              << " (recovery copies retained).\n";
  if (!report_path.empty()) std::cout << "JSON report: " << text::console_text(report_path) << "\n";
  std::cout << "Result is rule-limited and on-demand; it is not a declaration that the system is "
               "clean.\n";
  std::cout.flush();
}

void add_counters(ScanStats& into, const ScanStats& from) {
  into.roots_requested += from.roots_requested;
  into.files_hashed += from.files_hashed;
  into.bytes_hashed += from.bytes_hashed;
  into.skipped_symlinks += from.skipped_symlinks;
  into.skipped_special += from.skipped_special;
  into.skipped_too_large += from.skipped_too_large;
  into.skipped_filesystems += from.skipped_filesystems;
  into.skipped_excluded += from.skipped_excluded;
  if (from.skipped_by_pattern)
    into.skipped_by_pattern = into.skipped_by_pattern.value_or(0) + *from.skipped_by_pattern;
}

// One result of the scan of standard input and of the paths, as if from one scan: the roots
// in the order named ("-" where it stood), findings and issues ordered as the scanner orders
// them, counters added up.
ScanResult merge_stdin_result(ScanResult input, std::optional<ScanResult> paths,
                              std::size_t position) {
  if (!paths) return input;
  ScanResult result = std::move(*paths);
  result.started_at = input.started_at;
  result.roots.insert(result.roots.begin() + static_cast<std::ptrdiff_t>(position), "-");
  for (auto& finding : input.findings) result.findings.push_back(std::move(finding));
  for (auto& issue : input.issues) result.issues.push_back(std::move(issue));
  result.findings = scan::sorted_by_path(
      result.findings, [](const FileFinding&, const FileFinding&) { return false; });
  result.issues = scan::sorted_by_path(result.issues, [](const ScanIssue& a, const ScanIssue& b) {
    return scan::compare_code_points(a.code, b.code) < 0;
  });
  add_counters(result.stats, input.stats);
  result.stats.findings = result.findings.size();
  result.stats.errors = result.issues.size();
  return result;
}

// Scans the roots, with the progress line on a terminal when it is wanted.
ScanResult scan_roots(const scan::Scanner& scanner, const std::vector<std::string>& roots,
                      scan::ScanProgress* progress,
                      std::vector<scan::UninspectedRoot>& uninspected) {
  scan::ScanContext context;
  context.uninspected = &uninspected;
  if (!progress) return scanner.scan(roots, context);
  ProgressLine line(*progress);
  line.start();
  ScanResult result = scanner.scan(roots, context);
  line.stop();
  return result;
}

}  // namespace

int command_check(const GlobalOptions& global, const CheckOptions& options) {
  const std::string state = state_dir(global);
  const std::string keyring = keyring_path(global, state);
  CheckRun run;
  feed::FeedInspection inspection = feed::inspect_feed(state, keyring);
  run.feed = inspection.status;
  std::unique_ptr<scan::ScanProgress> progress;
  if (progress_wanted(options.scan.progress, options.json || options.quiet))
    progress = std::make_unique<scan::ScanProgress>();
  const std::vector<std::string> roots =
      options.paths.empty() && !options.paths_listed && !options.stdin_position
          ? std::vector<std::string>{platform::current_directory()}
          : options.paths;
  SkippedPaths skipped;
  const scan::Scanner scanner =
      build_scanner(std::move(inspection.rules), options.scan, state, progress.get(), run.rules,
                    roots, ScannerUse::Check, options.scan.list_skipped ? &skipped : nullptr);
  std::string report;
  if (options.report) {
    report = report_path(*options.report);
    check_report_path(report);
  }
  // The paths as named now are the ones whose findings quarantine may remove: their links are
  // resolved here, before the scan, and never again.
  std::optional<vault::QuarantineRoots> held;
  if (options.quarantine) held.emplace(roots);
  if (options.stdin_position) {
    ScanResult input = scanner.scan_stream(platform::standard_input(), "-");
    std::optional<ScanResult> named;
    if (!roots.empty()) named = scan_roots(scanner, roots, progress.get(), run.uninspected_roots);
    run.result = merge_stdin_result(std::move(input), std::move(named), *options.stdin_position);
  } else {
    run.result = scan_roots(scanner, roots, progress.get(), run.uninspected_roots);
  }

  if (options.scan.list_skipped) run.skipped = skipped.take();
  if (held) quarantine_findings(run, state, *held);
  run.outcome = decide_outcome(run.result, run.feed);
  save_summary(run, state);

  const json::Value document = build_report(run, options);
  if (!report.empty()) atomic_write_json(report, document, 0600);
  if (options.json) {
    emit_json(document);
  } else {
    print_check_summary(run, report, options.quiet);
  }
  return exit_code(run.outcome);
}

}  // namespace pellor_tessel::cli
