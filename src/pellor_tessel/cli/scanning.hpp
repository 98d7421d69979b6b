// What the check and watch commands share: the rule set and scanner they build, the outcome of
// a result, one quarantine attempt per finding, the report path check, and the console lines
// for findings and issues.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellor_tessel/cli/options.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/records.hpp"
#include "pellor_tessel/feed/feed_store.hpp"
#include "pellor_tessel/scan/progress.hpp"
#include "pellor_tessel/scan/scanner.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

namespace pellor_tessel::cli {

enum class Outcome { Interrupted, Incomplete, Matches, Clean };

// "interrupted", "incomplete", "configured_rule_matches_detected", "no_configured_rule_matches".
const char* outcome_text(Outcome outcome);
// 130, 2, 1 or 0.
int exit_code(Outcome outcome);
// Incomplete when the result has issues or the feed is invalid, else by the findings.
Outcome decide_outcome(const ScanResult& result, const feed::FeedStatus& feed);

// How many rules a scanner was built from.
struct RuleCounts {
  std::size_t built_in = 0;
  std::size_t verified_feed = 0;
  std::size_t total = 0;
  // {"built_in", "verified_feed", "total"}
  json::Value to_json() const;
};

// The paths scans did not inspect, with the reason, collected for --list-skipped. Filled by
// the scanner on the thread that scans; take() empties it.
class SkippedPaths {
 public:
  struct Item {
    std::string path;
    scan::SkipReason reason;
  };
  void add(const std::string& path, scan::SkipReason reason) { items_.push_back({path, reason}); }
  // What was collected since the last take, ordered by path as findings are (then by reason),
  // each path and reason once.
  std::vector<Item> take();

 private:
  std::vector<Item> items_;
};
// [{"path", "reason"}, ...]
json::Value skipped_json(const std::vector<SkippedPaths::Item>& items);
// "SKIPPED {reason}: {path}", the path in its console form.
std::string skipped_line(std::string_view reason, const std::string& path);
std::string skipped_line(const SkippedPaths::Item& item);

// The built-in rules followed by the verified feed rules (moved in), and a scanner over them
// with the scan options, never entering the state directory under any spelling below the roots
// (links resolved once, here) nor by its identity wherever it is met. A watch's scanner also
// anchors the exclusion patterns at the roots. Throws the scanner's ScanConfigurationError.
// progress (may be null) receives the running counters.
enum class ScannerUse { Check, Watch };
// skipped (may be null) collects the paths not inspected.
scan::Scanner build_scanner(std::vector<Rule> feed_rules, const ScanOptions& options,
                            const std::string& state_dir, scan::ScanProgress* progress,
                            RuleCounts& counts, const std::vector<std::string>& roots,
                            ScannerUse use, SkippedPaths* skipped = nullptr);

// Unrecorded: the file was moved into its entry, but the entry still reads "copy_ready".
enum class QuarantineResult { Quarantined, CopyOnly, Failed, Unrecorded };

// One finding handed to quarantine, in one of three shapes (the fourth, Unrecorded, is the
// success shape with the entry's stored state and an error).
struct QuarantineAttempt {
  QuarantineResult result = QuarantineResult::Failed;
  json::Value entry;     // Quarantined, Unrecorded: id, state, original_path, sha256 (, error)
  std::string entry_id;  // CopyOnly: the entry holding the copy
  std::string path;      // the finding's path
  std::string error;     // CopyOnly, Failed and Unrecorded: the failure's message
  json::Value to_json() const;
  // The issue a partial or failed attempt adds to a scan result (none after success).
  std::optional<ScanIssue> issue() const;
};

// Quarantines one finding below the held roots; expected failures and system errors become
// the attempt (with the system's text), anything else (no memory, an interrupt) passes on.
QuarantineAttempt attempt_quarantine(const FileFinding& finding, const std::string& state_dir,
                                     const vault::QuarantineRoots& roots);

// The absolute report path for --report ("~" expanded, links and ".." kept as typed).
std::string report_path(const std::string& typed);
// Refuses at once, before any work, a report path that cannot be written: an existing
// directory, a parent that is no directory, or a directory where no file can be created.
// Throws PellorTesselError "cannot write the report to {path}: {reason}".
void check_report_path(const std::string& path);

// "MATCH [{SEVERITY}] {path} ({ids})" and "INCOMPLETE {path}: {code}: {message}", with every
// variable part in its console form. A match inside a container names the member after the
// container's path: "{path} [in archive: {name}!/{name}...]", each name in its console form with
// "!" written as \x21, so that the chain reads one way only.
std::string match_line(const std::string& path, const std::string& severity,
                       const std::vector<std::string>& rule_ids,
                       const std::vector<std::string>& member_chain = {});
std::string match_line(const FileFinding& finding);
std::string issue_line(const std::string& path, const std::string& code,
                       const std::string& message);

}  // namespace pellor_tessel::cli
