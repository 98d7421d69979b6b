// The watch and protect commands: set up the scanner, the evidence files and the lock, run
// the foreground watch, print its records, write the session report and pick the exit code.
#include <iostream>
#include <optional>
#include <string>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/feed_store.hpp"
#include "pellor_tessel/scan/matcher_cache.hpp"
#include "pellor_tessel/scan/rules.hpp"
#include "pellor_tessel/scan/scanner.hpp"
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

std::string text_of(const json::Value* value) {
  return (value && value->is_string()) ? value->as_string() : std::string();
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string joined(const json::Value* items, const char* member = nullptr) {
  std::string out;
  if (!items || !items->is_array()) return out;
  for (const json::Value& item : items->as_array()) {
    if (!out.empty()) out += ", ";
    out += member ? text_of(item.find(member)) : text_of(&item);
  }
  return out;
}

}  // namespace

// Prints the readable console lines of one record.
void _print_watch_event(const json::Value& record) {
  const std::string event = text_of(record.find("event"));
  if (event == "session_started") {
    std::cout << "Pellor Antivirus foreground post-change protection started ("
              << text_of(record.find("backend_active")) << ") for " << joined(record.find("roots"))
              << ".\n";
    std::cout << "Keep the existing antivirus active; this mode does not block kernel access.\n";
    const json::Value* policy = record.find("policy");
    const json::Value* requested = policy ? policy->find("quarantine_requested") : nullptr;
    if (requested && requested->is_bool() && requested->as_bool()) {
      std::cout << "Explicit quarantine opt-in is active for configured-rule matches.\n";
    } else {
      std::cout << "Quarantine is off; matched files will not be moved.\n";
    }
    std::cout.flush();
  } else if (event == "backend_fallback") {
    std::cerr << "WATCH FALLBACK " << text_of(record.find("reason")) << "\n";
    std::cerr.flush();
  } else if (event == "health_issue") {
    std::cerr << "WATCH INCOMPLETE " << text_of(record.find("code")) << ": "
              << text_of(record.find("message")) << "\n";
    std::cerr.flush();
  } else if (event == "scan_completed") {
    const json::Value* scan = record.find("scan");
    if (!scan) return;
    if (const json::Value* findings = scan->find("findings"); findings && findings->is_array()) {
      for (const json::Value& finding : findings->as_array()) {
        std::cout << "MATCH [" << upper(text_of(finding.find("severity"))) << "] "
                  << text_of(finding.find("path")) << " (" << joined(finding.find("matches"), "id")
                  << ")\n";
      }
    }
    std::cout.flush();
    if (const json::Value* issues = scan->find("issues"); issues && issues->is_array()) {
      for (const json::Value& issue : issues->as_array()) {
        std::cerr << "INCOMPLETE " << text_of(issue.find("path")) << ": "
                  << text_of(issue.find("code")) << ": " << text_of(issue.find("message")) << "\n";
      }
    }
    std::cerr.flush();
  }
}

int _command_watch(const Args& args) {
  const std::string state_dir = _state_dir(args);
  const std::string keyring = _keyring_path(args, state_dir);
  feed::FeedInspection inspection = feed::inspect_feed(state_dir, keyring);
  if (inspection.status.state == feed::FeedState::Invalid)
    throw WatchError(
        "foreground watch refused to start because the configured feed/trust state is invalid");
  const feed::FeedStatus initial = inspection.status;

  std::vector<Rule> rules = scan::builtin_rules();
  const std::size_t built_in = rules.size();
  const std::size_t verified_feed = inspection.rules.size();
  rules.insert(rules.end(), inspection.rules.begin(), inspection.rules.end());
  scan::ScannerConfig scanner_config;
  scanner_config.max_file_bytes = args.max_file_bytes;
  scanner_config.chunk_bytes = args.chunk_bytes;
  scanner_config.cross_filesystems = args.cross_filesystems;
  const std::vector<std::string> roots =
      args.paths_given && !args.paths.empty() ? args.paths : std::vector<std::string>{"."};
  scanner_config.excluded_paths = watch::state_directory_spellings(roots, state_dir);
  scanner_config.matcher_cache_directory = scan::matcher_cache_directory(state_dir);
  const scan::Scanner scanner(std::move(rules), scanner_config);

  watch::EvidenceOptions evidence;
  evidence.state_dir = state_dir;
  evidence.health_file = args.health_file;
  evidence.event_log = args.event_log;
  evidence.event_log_max_bytes = args.event_log_max_bytes;
  evidence.event_log_backups = args.event_log_backups;
  evidence.heartbeat_seconds = args.heartbeat_seconds;
  watch::WatchEvidenceSink sink(evidence);

  const bool quiet = args.quiet;
  const bool json_lines = args.json;
  watch::WatcherOptions options;
  options.on_record = [&sink, quiet, json_lines](const json::Value& record) {
    json::Value payload = record;
    payload.set("version", VERSION);
    sink.record(payload);
    if (quiet) return;
    if (json_lines) {
      std::cout << json::console_json_line(payload) << "\n";
      std::cout.flush();
      return;
    }
    _print_watch_event(payload);
  };
  options.health_check = [state_dir, keyring, initial]() -> std::optional<std::string> {
    const feed::FeedInspection now = feed::inspect_feed(state_dir, keyring);
    if (now.status.state == feed::FeedState::Invalid)
      return std::string("configured feed/trust state became invalid; watch stopped fail-closed");
    if (!now.status.same_identity(initial))
      return std::string("configured feed changed; restart watch to load and bind the new rules");
    return std::nullopt;
  };

  watch::WatchSettings settings;
  settings.roots = roots;
  settings.state_dir = state_dir;
  settings.backend = watch::parse_watch_backend(args.backend);
  settings.debounce_seconds = args.debounce_seconds;
  settings.poll_seconds = args.poll_seconds;
  settings.reconcile_seconds = args.reconcile_seconds;
  settings.cross_filesystems = args.cross_filesystems;
  settings.quarantine = args.quarantine;
  settings.event_queue_size = args.event_queue_size;
  settings.heartbeat_seconds = args.heartbeat_seconds;
  watch::ForegroundProtectionWatcher watcher(scanner, watch::WatchConfig(std::move(settings)),
                                             std::move(options));

  std::optional<watch::WatchSummary> summary;
  {
    const auto lock = watch::watch_lock(state_dir);
    summary = watcher.run(args.duration_seconds);
  }

  json::Value report{
      {"schema", "pellor.tessel.watch-report.v1"},
      {"version", VERSION},
      {"generated_at", format_utc()},
      {"command", args.command},
      {"feed", initial.to_json()},
      {"rules", json::Value{{"built_in", built_in},
                            {"verified_feed", verified_feed},
                            {"total", scanner.rules().size()}}},
      {"session", summary->to_json()},
      {"limitations", json::Value(json::Array(std::begin(LIMITATIONS), std::end(LIMITATIONS)))},
  };
  std::optional<std::string> report_path;
  if (args.report) {
    report_path = absolute_path(*args.report);
    atomic_write_json(*report_path, report, 0600);
  }
  if (!json_lines && !quiet) {
    std::cout << "Foreground watch ended: " << summary->outcome() << "; findings "
              << summary->stats.findings << "; issues " << summary->stats.issues << "; backend "
              << watch::active_backend_text(summary->backend_active) << ".\n";
    if (report_path) std::cout << "JSON report: " << *report_path << "\n";
    std::cout.flush();
  }
  if (summary->interrupted) return EXIT_INTERRUPTED;
  if (summary->operational_incomplete) return EXIT_INCOMPLETE;
  if (summary->stats.findings > 0) return EXIT_FINDINGS;
  return EXIT_OK;
}

}  // namespace pellor_tessel::cli
