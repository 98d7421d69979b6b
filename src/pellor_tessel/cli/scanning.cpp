/*
 * Turns rules and options into a scanner, and turns what the scan yields into an outcome, an exit
 * code, JSON records and console lines. Built-in and feed rules are joined into one set, and the
 * state directory is excluded both by path and by identity before the scanner is made. Each
 * finding can then go through one quarantine attempt, whose failure becomes a scan issue; issues
 * outrank findings when the outcome is decided. The report path is meant to be checked before the
 * scan, so that a long run does not end in a report that cannot be written. Console lines put
 * paths and messages through console_text.
 */
#include "pellor_tessel/cli/scanning.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/name_order.hpp"
#include "pellor_tessel/scan/rules.hpp"
#include "pellor_tessel/vault/quarantine.hpp"
#include "pellor_tessel/watch/config.hpp"

namespace pellor_tessel::cli {
namespace {

// Changes ASCII letters only and ignores the locale; bytes of multi-byte UTF-8 characters lie
// outside a to z and stay untouched.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Earlier versions kept a compiled form of the literal rules in the state directory and read it
// back, so a forged copy could change what matched. Nothing reads it now; a copy left behind is
// removed (with its folder when that is then empty) so that the state directory holds nothing
// that looks as if it still counted. Links are never followed, and no failure here stops the
// command.
void remove_leftover_matcher_cache(const std::string& state_dir) noexcept {
  // The function is noexcept, so an exception that got past the catch below would end the program.
  try {
    const std::string directory = join_path(state_dir, "cache");
    const std::optional<platform::FileStatus> status = platform::try_lstat(directory);
    // The lstat describes the path itself, so a link named cache is seen as a link and left alone,
    // even when it leads to a directory.
    if (!status || !status->is_directory() || status->is_link()) return;
    const std::string name = "literal-matcher.cache";
    {
      // The lookup and the removal both work relative to this descriptor, so they act on the
      // directory that was opened even if the path comes to name something else in between.
      const platform::UniqueFd dir = platform::open_directory_nofollow(directory);
      const std::optional<platform::FileStatus> file = platform::try_lstat_at(dir.get(), name);
      if (!file || file->is_directory()) return;
      platform::unlink_at(dir.get(), name, join_path(directory, name));
    }
    // The block above has ended, so the descriptor is closed by now; some systems will not remove
    // a directory that is still open.
    platform::remove_empty_directory(directory);
  } catch (...) {
    // Only tidiness is lost.
  }
}

// Takes the errno value as an argument instead of reading errno, because check_report_path also
// refuses with codes it picks itself, such as EISDIR, where no system call has failed.
[[noreturn]] void refuse_report(const std::string& path, int err) {
  throw PellorTesselError("cannot write the report to " + path + ": " + std::strerror(err));
}

}  // namespace

const char* outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::Interrupted:
      return "interrupted";
    case Outcome::Incomplete:
      return "incomplete";
    case Outcome::Matches:
      return "configured_rule_matches_detected";
    case Outcome::Clean:
      // Leaves the switch for the final return. With no default label, a compiler can warn when a
      // new outcome is added but not handled here.
      break;
  }
  return "no_configured_rule_matches";
}

int exit_code(Outcome outcome) {
  switch (outcome) {
    case Outcome::Interrupted:
      // Follows the shell convention for a command ended by an interrupt: 128 plus 2, the number
      // of SIGINT.
      return 130;
    case Outcome::Incomplete:
      return 2;
    case Outcome::Matches:
      return 1;
    case Outcome::Clean:
      break;
  }
  return 0;
}

// Issues are tested before findings, so a result with three findings and one issue is Incomplete
// and exits with 2, not 1. Interrupted is not returned from here; a caller that was interrupted
// has to choose it itself.
Outcome decide_outcome(const ScanResult& result, const feed::FeedStatus& feed) {
  if (!result.issues.empty() || feed.state == feed::FeedState::Invalid) return Outcome::Incomplete;
  return result.findings.empty() ? Outcome::Clean : Outcome::Matches;
}

json::Value RuleCounts::to_json() const {
  return json::Value{{"built_in", built_in}, {"verified_feed", verified_feed}, {"total", total}};
}

std::vector<SkippedPaths::Item> SkippedPaths::take() {
  std::vector<Item> sorted = scan::sorted_by_path(items_, [](const Item& a, const Item& b) {
    // The reason breaks ties between equal paths. Without it, one path recorded with reasons A, B,
    // A could keep its two A items apart, and the pass below, which compares neighbours only,
    // would list A twice.
    if (const int c = scan::compare_code_points(a.path, b.path); c != 0) return c < 0;
    return a.reason < b.reason;
  });
  std::vector<Item> out;
  out.reserve(sorted.size());
  for (Item& item : sorted) {
    // Overlapping roots walk a part twice; the path is listed once.
    if (!out.empty() && out.back().path == item.path && out.back().reason == item.reason) continue;
    // Duplicates are checked against the last item kept in out, not the previous one in sorted,
    // whose path may already have been moved away.
    out.push_back(std::move(item));
  }
  // Emptied so that the next take returns only what was added after this one.
  items_.clear();
  return out;
}

json::Value skipped_json(const std::vector<SkippedPaths::Item>& items) {
  json::Array array;
  array.reserve(items.size());
  for (const auto& item : items)
    array.push_back(
        json::Value{{"path", item.path}, {"reason", scan::skip_reason_text(item.reason)}});
  return json::Value(std::move(array));
}

std::string skipped_line(std::string_view reason, const std::string& path) {
  return std::string("SKIPPED ") + std::string(reason) + ": " + text::console_text(path);
}

std::string skipped_line(const SkippedPaths::Item& item) {
  return skipped_line(scan::skip_reason_text(item.reason), item.path);
}

scan::Scanner build_scanner(std::vector<Rule> feed_rules, const ScanOptions& options,
                            const std::string& state_dir, scan::ScanProgress* progress,
                            RuleCounts& counts, const std::vector<std::string>& roots,
                            ScannerUse use, SkippedPaths* skipped) {
  // Runs whenever a scanner is built, and cannot fail it, since the function lets no exception
  // out.
  remove_leftover_matcher_cache(state_dir);
  std::vector<Rule> rules = scan::builtin_rules();
  counts.built_in = rules.size();
  counts.verified_feed = feed_rules.size();
  // Moves the rules one by one out of the by-value parameter, after the built-in ones. With 3
  // built-in and 40 feed rules the counts read 3, 40 and 43.
  rules.insert(rules.end(), std::make_move_iterator(feed_rules.begin()),
               std::make_move_iterator(feed_rules.end()));
  counts.total = rules.size();
  scan::ScannerConfig config;
  config.max_file_bytes = options.max_file_bytes;
  config.chunk_bytes = options.chunk_bytes;
  config.cross_filesystems = options.cross_filesystems;
  config.excluded_paths = watch::state_directory_spellings(roots, state_dir);
  try {
    // Resolved once, here: a link given as the state directory names the directory it leads to.
    const platform::FileStatus state = platform::stat(state_dir);
    // The device and inode pair recognises the state directory when it is reached under a name
    // that the excluded paths do not cover, such as another mount of it.
    if (state.is_directory()) config.excluded_directories.push_back({state.device, state.inode});
  } catch (const std::system_error&) {
    // Not there yet: nothing of it can be met.
  }
  // Only a watch anchors its patterns at the roots; for a check the configuration keeps its
  // default.
  if (use == ScannerUse::Watch) config.pattern_bases = roots;
  // A path the user names for a check is followed once when it is a link; a watch refuses
  // such a root before it starts.
  config.follow_root_links = use == ScannerUse::Check;
  config.worker_threads = options.threads;
  config.exclusions = options.exclusions;
  // Kept as a plain pointer, as is skipped in the callback below, so both objects must stay alive
  // as long as the scanner may use them.
  config.progress = progress;
  if (skipped)
    config.on_skipped = [skipped](const std::string& path, scan::SkipReason reason) {
      skipped->add(path, reason);
    };
  config.archives.enabled = options.archives;
  config.archives.max_bytes = options.max_archive_bytes;
  return scan::Scanner(std::move(rules), std::move(config));
}

// Quarantined and Unrecorded return the stored entry as it is, the latter already holding its
// error member. CopyOnly names the entry that holds the copy, and Failed has a null id because
// there is no entry to name.
json::Value QuarantineAttempt::to_json() const {
  switch (result) {
    case QuarantineResult::Quarantined:
    case QuarantineResult::Unrecorded:
      return entry;
    case QuarantineResult::CopyOnly:
      return json::Value{{"id", entry_id}, {"state", "copy_only"}, {"error", error}};
    case QuarantineResult::Failed:
      break;
  }
  return json::Value{{"id", json::Value()}, {"state", "failed"}, {"path", path}, {"error", error}};
}

// Success gives no issue; each other result gives one with its own code. Once a caller adds that
// issue to the scan result, decide_outcome reports Incomplete.
std::optional<ScanIssue> QuarantineAttempt::issue() const {
  switch (result) {
    case QuarantineResult::Quarantined:
      return std::nullopt;
    case QuarantineResult::CopyOnly:
      return ScanIssue{path, "quarantine_partial", error};
    case QuarantineResult::Unrecorded:
      return ScanIssue{path, "quarantine_unrecorded", error};
    case QuarantineResult::Failed:
      break;
  }
  return ScanIssue{path, "quarantine_failed", error};
}

QuarantineAttempt attempt_quarantine(const FileFinding& finding, const std::string& state_dir,
                                     const vault::QuarantineRoots& roots) {
  QuarantineAttempt attempt;
  // Set before the try block, so the path is there for to_json and issue whichever handler runs.
  attempt.path = finding.path;
  try {
    const json::Value entry = vault::quarantine_finding(finding, state_dir, roots);
    attempt.result = QuarantineResult::Quarantined;
    // Copies just these four members, so whatever else the vault returns stays out of the report.
    // All four must be present, since each find result is dereferenced.
    attempt.entry = json::Value{{"id", *entry.find("id")},
                                {"state", *entry.find("state")},
                                {"original_path", *entry.find("original_path")},
                                {"sha256", *entry.find("sha256")}};
  } catch (const QuarantinePartialError& e) {
    // Handlers are tried in order, so the two that still know an entry come before the general
    // ones, which can only report Failed.
    attempt.result = QuarantineResult::CopyOnly;
    attempt.entry_id = e.entry_id();
    attempt.error = e.what();
  } catch (const vault::QuarantineUnrecordedError& e) {
    attempt.result = QuarantineResult::Unrecorded;
    attempt.entry = json::Value{{"id", *e.entry().find("id")},
                                {"state", *e.entry().find("state")},
                                {"original_path", *e.entry().find("original_path")},
                                {"sha256", *e.entry().find("sha256")},
                                {"error", e.what()}};
    attempt.error = e.what();
  } catch (const PellorTesselError& e) {
    attempt.result = QuarantineResult::Failed;
    attempt.error = e.what();
  } catch (const std::system_error& e) {
    // A full disk, a folder that may not be written, a read-only file system: this finding
    // was not quarantined, in the system's words, and the scan's report goes on.
    attempt.result = QuarantineResult::Failed;
    attempt.error = e.what();
  }
  return attempt;
}

std::string report_path(const std::string& typed) {
  return absolute_unnormalized(typed);
}

void check_report_path(const std::string& path) {
  int err = 0;
  // Looks at the path without following a link. A failed lookup is no refusal yet, as the report
  // normally does not exist; the walk below examines the directories.
  if (const auto status = platform::try_lstat(path, &err); status && status->is_directory())
    refuse_report(path, EISDIR);
  // The atomic write creates missing directories: the nearest existing ancestor must be one.
  std::string parent = parent_path(path);
  // Climbs to the nearest path that exists. For /a/b/c/r.json with only /a present it tries
  // /a/b/c, then /a/b, and stops at /a.
  for (;;) {
    const auto status = platform::try_lstat(parent, &err);
    if (status) {
      bool directory = status->is_directory();
      // A link is accepted as a parent when it leads to a directory; one that leads nowhere makes
      // stat throw and is refused with ENOTDIR.
      if (status->is_link()) {
        try {
          directory = platform::stat(parent).is_directory();
        } catch (const OsError&) {
          directory = false;
        }
      }
      if (!directory) refuse_report(path, ENOTDIR);
      break;
    }
    // Only "does not exist" allows a step up. Any other error, such as a denied lookup, refuses
    // the path at once with that reason.
    if (err != ENOENT) refuse_report(path, err);
    const std::string up = parent_path(parent);
    // At the top a path is its own parent, and without this test the loop would never end.
    if (up == parent) return;
    parent = up;
  }
  // The probe needs the report's own directory. If that is still missing, the check ends here
  // instead of creating directories before any work is done.
  if (parent != parent_path(path)) return;
  try {
    TemporarySibling probe(path);  // removed again when it goes out of scope
  } catch (const OsError& e) {
    refuse_report(path, e.err());
  }
}

std::string match_line(const std::string& path, const std::string& severity,
                       const std::vector<std::string>& rule_ids,
                       const std::vector<std::string>& member_chain) {
  std::string ids;
  // The ids are joined before console_text is applied to the whole list, so the result reads like
  // "MATCH [HIGH] /a.zip [in archive: x!/y] (r1, r2)".
  for (const auto& id : rule_ids) ids += (ids.empty() ? "" : ", ") + id;
  std::string where = text::console_text(path);
  if (!member_chain.empty()) {
    where += " [in archive: ";
    for (std::size_t i = 0; i < member_chain.size(); ++i) {
      if (i > 0) where += "!/";
      // Escaping runs on the console form, so the added \x21 is not converted again. A single
      // member named "a!/b" prints as a\x21/b, while member b inside member a prints as a!/b.
      for (const char c : text::console_text(member_chain[i])) {
        if (c == '!')
          where += "\\x21";
        else
          where += c;
      }
    }
    where += "]";
  }
  return "MATCH [" + upper(severity) + "] " + where + " (" + text::console_text(ids) + ")";
}

std::string match_line(const FileFinding& finding) {
  std::vector<std::string> ids;
  for (const auto& m : finding.matches) ids.push_back(m.rule_id);
  // A finding without a member passes an empty chain, which leaves out the archive part.
  return match_line(finding.path, severity_text(finding.severity), ids,
                    finding.member ? finding.member->chain : std::vector<std::string>{});
}

std::string issue_line(const std::string& path, const std::string& code,
                       const std::string& message) {
  return "INCOMPLETE " + text::console_text(path) + ": " + text::console_text(code) + ": " +
         text::console_text(message);
}

}  // namespace pellor_tessel::cli
