// The watch and protect commands: set up the scanner, the evidence files and the lock, run
// the foreground watch, print its records, write the session report and pick the exit code.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/cli/commands.hpp"
#include "pellor_tessel/cli/progress.hpp"
#include "pellor_tessel/cli/scanning.hpp"
#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/feed_store.hpp"
#include "pellor_tessel/watch/config.hpp"
#include "pellor_tessel/watch/evidence_sink.hpp"
#include "pellor_tessel/watch/watcher.hpp"

namespace pellor_tessel::cli {
namespace {

const char* const LIMITATIONS[] = {
    "This foreground companion observes filesystem events but does not mediate access.",
    "It is not a kernel or operating-system primary antivirus provider.",
    "Event backends can lose events; reconciliation reduces but cannot eliminate that risk.",
    "No configured match does not prove that a file or system is clean.",
    "Keep the existing antivirus and operating-system protections active.",
};

// A null pointer or a value of another type gives an empty string, so callers can pass the result
// of find() straight in; a record that lacks a field then prints a blank instead of failing.
std::string text_of(const json::Value* value) {
  return (value && value->is_string()) ? value->as_string() : std::string();
}

// With member set, the text comes from that member of each item; without it, from the item itself.
// An entry of the wrong type stays as an empty string, so the result keeps one text per item:
// [{"id": "a"}, {}] with "id" gives "a" and "".
std::vector<std::string> texts_of(const json::Value* items, const char* member = nullptr) {
  std::vector<std::string> out;
  if (!items || !items->is_array()) return out;
  for (const json::Value& item : items->as_array())
    out.push_back(member ? text_of(item.find(member)) : text_of(&item));
  return out;
}

// The separator depends on the text so far, not on the position: "a" and "b" give "a, b", while an
// empty first item adds no comma.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The member names of a finding inside a container (none for a file).
std::vector<std::string> member_chain(const json::Value& finding) {
  std::vector<std::string> chain;
  const json::Value* member = finding.find("member");
  const json::Value* names = member && member->is_object() ? member->find("chain") : nullptr;
  // Names that are not strings are dropped here, whereas texts_of would keep them as empty
  // strings.
  if (names && names->is_array())
    for (const json::Value& name : names->as_array())
      if (name.is_string()) chain.push_back(name.as_string());
  return chain;
}

// MATCH lines, then SKIPPED lines when the record carries them (--list-skipped), then the
// INCOMPLETE lines of one scan_completed record.
void print_scan_completed(const json::Value& record) {
  const json::Value* scan = record.find("scan");
  if (!scan) return;
  if (const json::Value* findings = scan->find("findings"); findings && findings->is_array())
    for (const json::Value& finding : findings->as_array())
      std::cout << match_line(text_of(finding.find("path")), text_of(finding.find("severity")),
                              texts_of(finding.find("matches"), "id"), member_chain(finding))
                << "\n";
  // The list stands beside "scan" at the top level of the record, because record_printer adds it
  // there and not inside the scan's own result.
  if (const json::Value* skipped = record.find("skipped"); skipped && skipped->is_array())
    for (const json::Value& item : skipped->as_array())
      std::cout << skipped_line(text_of(item.find("reason")), text_of(item.find("path"))) << "\n";
  // Standard output is flushed before anything goes to standard error, so on a shared terminal the
  // matches appear ahead of the INCOMPLETE lines.
  std::cout.flush();
  if (const json::Value* issues = scan->find("issues"); issues && issues->is_array())
    for (const json::Value& issue : issues->as_array())
      std::cerr << issue_line(text_of(issue.find("path")), text_of(issue.find("code")),
                              text_of(issue.find("message")))
                << "\n";
  std::cerr.flush();
}

// The readable console lines of one record.
void print_watch_event(const json::Value& record) {
  // An event that no branch names prints nothing on the readable console, though record_printer
  // has already passed it to the evidence sink.
  const std::string event = text_of(record.find("event"));
  if (event == "session_started") {
    std::cout << "Pellor Antivirus foreground post-change protection started ("
              << text::console_text(text_of(record.find("backend_active"))) << ") for "
              << text::console_text(joined(texts_of(record.find("roots")))) << ".\n";
    std::cout << "Keep the existing antivirus active; this mode does not block kernel access.\n";
    const json::Value* policy = record.find("policy");
    const json::Value* requested = policy ? policy->find("quarantine_requested") : nullptr;
    // A missing policy, a missing member or a value that is not a boolean counts as not requested
    // and leads to the "Quarantine is off" line.
    if (requested && requested->is_bool() && requested->as_bool()) {
      std::cout << "Explicit quarantine opt-in is active for configured-rule matches.\n";
    } else {
      std::cout << "Quarantine is off; matched files will not be moved.\n";
    }
    std::cout.flush();
  } else if (event == "backend_fallback") {
    std::cerr << "WATCH FALLBACK " << text::console_text(text_of(record.find("reason"))) << "\n";
    std::cerr.flush();
  } else if (event == "health_issue") {
    std::cerr << "WATCH INCOMPLETE " << text::console_text(text_of(record.find("code"))) << ": "
              << text::console_text(text_of(record.find("message"))) << "\n";
    std::cerr.flush();
  } else if (event == "scan_completed") {
    print_scan_completed(record);
  }
}

// The record callback: evidence first, then the console in the chosen mode.
// skipped (null unless --list-skipped) holds what the scan just completed did not inspect; its
// record carries that as "skipped".
watch::RecordCallback record_printer(watch::WatchEvidenceSink& sink, const WatchOptions& options,
                                     ProgressLine* progress, SkippedPaths* skipped) {
  // The sink is held by reference and progress and skipped as plain pointers, so all three must
  // outlive the callback; command_watch declares them before the watcher for that reason. The two
  // option flags are copied, so the callback does not depend on the options object.
  return [&sink, quiet = options.quiet, json_lines = options.json_lines, progress,
          skipped](const json::Value& record) {
    // The record is const, so the additions go into a copy; evidence and console then get the same
    // payload.
    json::Value payload = record;
    payload.set("version", VERSION);
    // The list is taken before the payload is recorded, so the evidence carries it too, and for no
    // other event than scan_completed.
    if (skipped && record.find("event") && *record.find("event") == json::Value("scan_completed"))
      payload.set("skipped", skipped_json(skipped->take()));
    // This comes before the quiet test, so a quiet run still leaves its evidence. If recording
    // throws, the record is not printed.
    sink.record(payload);
    if (quiet) return;
    // Without a progress line this lock owns no mutex. With one, it is held until the callback
    // returns, so the progress line cannot write in the middle of a record's output.
    std::unique_lock<std::mutex> held;
    if (progress) held = progress->hold();
    if (json_lines) {
      std::cout << json::console_json_line(payload) << "\n";
      std::cout.flush();
      return;
    }
    print_watch_event(payload);
  };
}

// Stops the watch as soon as the installed feed is no longer the one the rules came from; the
// error of a feed that became invalid is kept in feed_error, for the console.
watch::HealthCheck feed_health(const std::string& state, const std::string& keyring,
                               const feed::FeedStatus& initial,
                               const std::shared_ptr<std::optional<std::string>>& feed_error) {
  // The state, keyring and starting status are copied into the check. feed_error is shared
  // instead, so that command_watch can read the error after the run. A returned text is the reason
  // to stop; nullopt lets the watch go on.
  return [state, keyring, initial, feed_error]() -> std::optional<std::string> {
    const feed::FeedInspection now = feed::inspect_feed(state, keyring);
    // Invalid is tested before identity, so a broken feed is reported as invalid, with its error
    // kept, and not merely as changed.
    if (now.status.state == feed::FeedState::Invalid) {
      *feed_error = now.status.error.value_or("");
      return std::string("configured feed/trust state became invalid; watch stopped fail-closed");
    }
    if (!now.status.same_identity(initial))
      return std::string("configured feed changed; restart watch to load and bind the new rules");
    return std::nullopt;
  };
}

// Why a quiet watch ended incomplete, in one line: the last health issue (the one that stopped
// it, when one did) with the feed's error when the feed stopped it, else the count of scan and
// quarantine issues.
std::string quiet_incomplete_line(const watch::WatchSummary& summary,
                                  const std::optional<std::string>& feed_error) {
  if (!summary.health_issues.empty()) {
    const watch::HealthIssue& issue = summary.health_issues.back();
    std::string line = "Foreground watch ended incomplete: " + text::console_text(issue.code) +
                       ": " + text::console_text(issue.message);
    // The feed check sets this error for an invalid feed only, so a feed that merely changed gets
    // no such suffix.
    if (feed_error) line += "; feed error: " + text::console_text(*feed_error);
    return line;
  }
  // With no health issue and three counted issues, the line ends in "3 issue(s) in its scans or
  // quarantine attempts."
  return "Foreground watch ended incomplete: " + std::to_string(summary.stats.issues) +
         " issue(s) in its scans or quarantine attempts.";
}

// Both build_scanner and watch_settings take their roots from here, so the default of the current
// directory is the same for the two.
std::vector<std::string> watch_roots(const WatchOptions& options) {
  return options.paths.empty() ? std::vector<std::string>{"."} : options.paths;
}

watch::WatchSettings watch_settings(const WatchOptions& options, const std::string& state) {
  watch::WatchSettings settings;
  settings.roots = watch_roots(options);
  settings.state_dir = state;
  settings.backend = watch::parse_watch_backend(options.backend);
  settings.debounce_seconds = options.debounce_seconds;
  settings.poll_seconds = options.poll_seconds;
  settings.reconcile_seconds = options.reconcile_seconds;
  settings.full_reconcile = options.full_reconcile;
  // This comes from the scan options that build_scanner also receives, so the scanner and the
  // watcher work from one choice.
  settings.cross_filesystems = options.scan.cross_filesystems;
  settings.quarantine = options.quarantine;
  settings.event_queue_size = options.event_queue_size;
  settings.heartbeat_seconds = options.heartbeat_seconds;
  return settings;
}

watch::EvidenceOptions evidence_options(const WatchOptions& options, const std::string& state) {
  watch::EvidenceOptions evidence;
  evidence.state_dir = state;
  evidence.health_file = options.health_file;
  evidence.event_log = options.event_log;
  evidence.event_log_max_bytes = options.event_log_max_bytes;
  evidence.event_log_backups = options.event_log_backups;
  // The watcher's settings take the same value, so both sides are given one heartbeat interval.
  evidence.heartbeat_seconds = options.heartbeat_seconds;
  return evidence;
}

}  // namespace

int command_watch(const GlobalOptions& global, const WatchOptions& options) {
  const std::string state = state_dir(global);
  const std::string keyring = keyring_path(global, state);
  feed::FeedInspection inspection = feed::inspect_feed(state, keyring);
  if (inspection.status.state == feed::FeedState::Invalid)
    throw WatchError(
        "foreground watch refused to start because the configured feed/trust state is invalid");
  // This refers into inspection, which must therefore stay alive. Moving inspection.rules into the
  // scanner below leaves the status untouched.
  const feed::FeedStatus& initial = inspection.status;

  // The counters are declared before the progress line built on them, so they are destroyed after
  // it. Both stay null when no progress is wanted, and the scanner then gets a null pointer.
  std::unique_ptr<scan::ScanProgress> counters;
  std::unique_ptr<ProgressLine> progress;
  if (progress_wanted(options.scan.progress, options.json_lines || options.quiet)) {
    counters = std::make_unique<scan::ScanProgress>();
    progress = std::make_unique<ProgressLine>(*counters);
  }
  RuleCounts rules;
  SkippedPaths skipped;
  // The scanner and the record callback share this one list; null turns the listing off for both.
  SkippedPaths* listed = options.scan.list_skipped ? &skipped : nullptr;
  const scan::Scanner scanner =
      build_scanner(std::move(inspection.rules), options.scan, state, counters.get(), rules,
                    watch_roots(options), ScannerUse::Watch, listed);
  // The path is worked out and checked ahead of the run, so a refusal comes before the watch
  // starts and not after a long session. An empty string means that no report was asked for.
  std::string report;
  if (options.report) {
    report = report_path(*options.report);
    check_report_path(report);
  }

  watch::WatchEvidenceSink sink(evidence_options(options, state));
  watch::WatcherOptions watcher_options;
  watcher_options.on_record = record_printer(sink, options, progress.get(), listed);
  const auto feed_error = std::make_shared<std::optional<std::string>>();
  watcher_options.health_check = feed_health(state, keyring, initial, feed_error);
  // The line shows the initial and reconcile passes only, not the scans of single changes.
  if (progress)
    watcher_options.on_pass = [line = progress.get()](bool running) {
      if (running) {
        line->start();
      } else {
        line->stop();
      }
    };
  watch::ForegroundProtectionWatcher watcher(
      scanner, watch::WatchConfig(watch_settings(options, state)), std::move(watcher_options));

  // The summary is optional because it is filled inside the block but used after it. The block
  // releases the lock as soon as the run ends, also when it throws, so writing the report does not
  // hold up another watch.
  std::optional<watch::WatchSummary> summary;
  {
    const auto lock = watch::watch_lock(state);
    summary = watcher.run(options.duration_seconds);
  }

  // "feed" is the status from the start of the run, the one the rules were loaded from, even when
  // a later change of the feed ended the watch.
  const json::Value document{
      {"schema", "pellor.tessel.watch-report.v1"},
      {"version", VERSION},
      {"generated_at", format_utc()},
      {"command", options.command},
      {"feed", initial.to_json()},
      {"rules", rules.to_json()},
      {"session", summary->to_json()},
      {"limitations", json::Value(json::Array(std::begin(LIMITATIONS), std::end(LIMITATIONS)))},
  };
  // A failed write throws from here, so the closing lines and the exit code below are not reached.
  if (!report.empty()) atomic_write_json(report, document, 0600);
  // As check does: the feed's own error says why it became invalid.
  if (*feed_error && !options.json_lines && !options.quiet) {
    std::cout.flush();
    std::cerr << "Feed error: " << text::console_text(**feed_error) << "\n";
    std::cerr.flush();
  }
  // In JSON mode this text is left out, so standard output stays one JSON record per line.
  if (!options.json_lines && !options.quiet) {
    std::cout << "Foreground watch ended: " << summary->outcome() << "; findings "
              << summary->stats.findings << "; issues " << summary->stats.issues << "; backend "
              << watch::active_backend_text(summary->backend_active) << ".\n";
    if (!report.empty()) std::cout << "JSON report: " << text::console_text(report) << "\n";
    std::cout.flush();
  }
  // The order sets the priority: interrupted, then incomplete, then findings. A run with two
  // findings that was also incomplete returns EXIT_INCOMPLETE, and an incomplete run without
  // findings cannot end as EXIT_OK.
  if (summary->interrupted) return EXIT_INTERRUPTED;
  if (summary->operational_incomplete) {
    // Quiet prints nothing of the run; an exit code of 2 alone would not say why.
    if (options.quiet) std::cerr << quiet_incomplete_line(*summary, *feed_error) << "\n";
    return EXIT_INCOMPLETE;
  }
  if (summary->stats.findings > 0) return EXIT_FINDINGS;
  return EXIT_OK;
}

}  // namespace pellor_tessel::cli
