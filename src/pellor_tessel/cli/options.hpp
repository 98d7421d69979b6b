// One options record per command of the main program, with defaults taken from the
// subsystems' own constants, and the command tree that fills them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/cli/grammar.hpp"
#include "pellor_tessel/feed/acquisition.hpp"
#include "pellor_tessel/scan/exclusions.hpp"
#include "pellor_tessel/scan/scanner.hpp"
#include "pellor_tessel/watch/config.hpp"
#include "pellor_tessel/watch/evidence_sink.hpp"

namespace pellor_tessel::cli {

// Options before the subcommand.
struct GlobalOptions {
  std::optional<std::string> state_dir;
  std::optional<std::string> keyring;
  bool debug = false;
};

// How check and watch scan: the scanner's settings and the progress line.
struct ScanOptions {
  int64_t max_file_bytes = scan::DEFAULT_MAX_FILE_BYTES;
  int64_t chunk_bytes = scan::DEFAULT_CHUNK_BYTES;
  bool cross_filesystems = false;
  scan::ExclusionSet exclusions;
  bool exclusions_given = false;
  unsigned threads = 0;       // 0: one per core
  bool progress = true;       // draw the progress line when standard error is a terminal
  bool list_skipped = false;  // name every path not inspected, with its reason
  bool archives = false;      // match the members of containers too
  uint64_t max_archive_bytes = archive::DEFAULT_MAX_ARCHIVE_BYTES;
};

struct CheckOptions {
  std::string command;             // "check" or "scan", as typed
  std::vector<std::string> paths;  // named, then listed by --files-from
  bool paths_listed = false;       // --files-from given: no paths means none, not "."
  // "-" was named: standard input is scanned as one file, reported under the path "-", and
  // stands at this position among the roots (it is not in paths).
  std::optional<std::size_t> stdin_position;
  ScanOptions scan;
  bool quarantine = false;
  std::optional<std::string> report;
  bool json = false;
  bool quiet = false;  // console: only MATCH and INCOMPLETE lines and errors
};

struct WatchOptions {
  std::string command;  // "watch" or "protect", as typed
  std::vector<std::string> paths;
  ScanOptions scan;
  std::string backend = "auto";
  double debounce_seconds = watch::DEFAULT_DEBOUNCE_SECONDS;
  double poll_seconds = watch::DEFAULT_POLL_SECONDS;
  double reconcile_seconds = watch::DEFAULT_RECONCILE_SECONDS;
  bool full_reconcile = false;
  std::optional<double> duration_seconds;
  int64_t event_queue_size = watch::DEFAULT_EVENT_QUEUE_SIZE;
  double heartbeat_seconds = watch::DEFAULT_HEARTBEAT_SECONDS;
  bool quarantine = false;
  std::optional<std::string> report;
  std::optional<std::string> health_file;
  std::optional<std::string> event_log;
  int64_t event_log_max_bytes = watch::EvidenceOptions{}.event_log_max_bytes;
  int64_t event_log_backups = watch::EvidenceOptions{}.event_log_backups;
  bool quiet = false;
  bool json_lines = false;
};

struct UpdateOptions {
  std::optional<std::string> url;
  std::optional<std::string> file;
  double timeout = feed::DEFAULT_DOWNLOAD_TIMEOUT;
  bool json = false;
};

struct ReadinessOptions {
  std::optional<std::string> platform;  // absent: the detected desktop
  bool json = false;
};

struct RestoreOptions {
  std::string entry_id;
  std::optional<std::string> destination;  // absent: the entry's recorded location
  bool json = false;
};

struct DeleteOptions {
  std::vector<std::string> entry_ids;  // full ids or unique prefixes, as typed
  bool json = false;
};

// The records above, filled from a parsed command line. The scan options read --exclude-from
// files and compile the patterns; a bad pattern or an unreadable file is a UsageError.
GlobalOptions global_options(const ParsedArguments& parsed);
CheckOptions check_options(const ParsedArguments& parsed);
WatchOptions watch_options(const ParsedArguments& parsed);
UpdateOptions update_options(const ParsedArguments& parsed);
ReadinessOptions readiness_options(const ParsedArguments& parsed);
RestoreOptions restore_options(const ParsedArguments& parsed);
DeleteOptions delete_options(const ParsedArguments& parsed);
// Whether the command asked for JSON output (--json, or --json-lines of watch).
bool wants_json(const ParsedArguments& parsed);

// The main program's command tree, with each leaf bound to its handler.
const CommandSpec& command_tree();

// Upper bound of --threads.
inline constexpr int64_t MAX_THREADS = 1024;

}  // namespace pellor_tessel::cli
