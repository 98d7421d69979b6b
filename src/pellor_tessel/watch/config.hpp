// Static pieces of the foreground watch: the validated configuration, the normalised roots,
// the one-watch-per-state-directory lock, the fixed policy object, and the run's counters and
// summary with the outcome rule.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/json.hpp"

namespace pellor_tessel::watch {

inline constexpr double DEFAULT_DEBOUNCE_SECONDS = 0.75;
inline constexpr double DEFAULT_POLL_SECONDS = 1.0;
inline constexpr double DEFAULT_RECONCILE_SECONDS = 60.0;
inline constexpr int64_t DEFAULT_EVENT_QUEUE_SIZE = 4096;
inline constexpr double DEFAULT_HEARTBEAT_SECONDS = 30.0;

// Which observer a watch runs: the native one with polling as its fallback, the native one
// only, or polling only.
enum class WatchBackend { Auto, Native, Polling };

// "auto", "native" or "polling".
std::string_view to_text(WatchBackend backend);
// The backend a user named; throws WatchError "watch backend must be auto, native, or
// polling" for any other text.
WatchBackend parse_watch_backend(std::string_view text);
// The text of the backend a run uses: "native" or "polling", "not-started" before an observer
// ran.
std::string_view active_backend_text(std::optional<WatchBackend> active);

// The settings of a watch, as given; WatchConfig validates them.
struct WatchSettings {
  std::vector<std::string> roots;
  std::string state_dir;
  WatchBackend backend = WatchBackend::Auto;
  double debounce_seconds = DEFAULT_DEBOUNCE_SECONDS;
  double poll_seconds = DEFAULT_POLL_SECONDS;
  double reconcile_seconds = DEFAULT_RECONCILE_SECONDS;
  bool cross_filesystems = false;
  bool quarantine = false;
  int64_t event_queue_size = DEFAULT_EVENT_QUEUE_SIZE;
  double heartbeat_seconds = DEFAULT_HEARTBEAT_SECONDS;
  // Every reconciliation reads every file again, as the baseline does; without it a
  // reconciliation keeps the verdicts of files whose evidence is unchanged, and reads all at
  // least once an hour.
  bool full_reconcile = false;
};

// Validated, immutable watch configuration.
class WatchConfig {
 public:
  // Validates in a fixed order and throws WatchError with the first failure's message.
  explicit WatchConfig(WatchSettings settings);
  const WatchSettings& settings() const { return s_; }
  const std::vector<std::string>& roots() const { return s_.roots; }
  const std::string& state_dir() const { return s_.state_dir; }
  WatchBackend backend() const { return s_.backend; }
  double debounce_seconds() const { return s_.debounce_seconds; }
  double poll_seconds() const { return s_.poll_seconds; }
  double reconcile_seconds() const { return s_.reconcile_seconds; }
  bool cross_filesystems() const { return s_.cross_filesystems; }
  bool quarantine() const { return s_.quarantine; }
  int64_t event_queue_size() const { return s_.event_queue_size; }
  double heartbeat_seconds() const { return s_.heartbeat_seconds; }
  bool full_reconcile() const { return s_.full_reconcile; }

 private:
  WatchSettings s_;
};

// One accepted root: absolute path, its key, and its identity (0 = not available). The
// birth time tells a directory made again in place from the original when the file system
// hands out the old inode number again.
struct WatchRoot {
  std::string path;
  std::string key;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t birth_ns = 0;
};

// Checks and orders the roots (outermost first, nested and duplicate roots merged). Reads the
// file system without following links; a root that lies in the state directory once links
// are resolved is refused like one spelled inside it. Throws WatchError naming the first
// offending root.
std::vector<WatchRoot> normalize_watch_roots(const std::vector<std::string>& roots,
                                             const std::string& state_dir);

// Every spelling under which the state directory appears below the given roots: its absolute
// form first, then, for each root that holds it once links are resolved (a link to the state
// directory, a root reached through a linked parent), the path through that root, and each root
// that itself lies within the state directory once links are resolved. Events and scans must
// leave all of them out. Reads the file system; never fails.
std::vector<std::string> state_directory_spellings(const std::vector<std::string>& roots,
                                                   const std::string& state_dir);

// Path of the lock file that allows one watch per state directory.
std::string watch_lock_path(const std::string& state_dir);
// Takes the watch lock without waiting; released when the returned guard is destroyed.
// Throws WatchError when another watch holds it; other failures pass through unchanged.
[[nodiscard]] FileLock watch_lock(const std::string& state_dir);

// The fixed policy object carried by session records, heartbeats and summaries.
json::Value watch_policy(bool quarantine_requested);

// Counters of one run; changed only by the watch loop's thread.
struct WatchStats {
  uint64_t events_received = 0;
  uint64_t events_debounced = 0;
  uint64_t events_excluded = 0;
  uint64_t events_outside_scope = 0;
  uint64_t events_cross_filesystem = 0;
  uint64_t events_superseded = 0;
  uint64_t events_dropped = 0;
  uint64_t scan_batches = 0;
  uint64_t files_hashed = 0;
  uint64_t bytes_hashed = 0;
  uint64_t findings = 0;
  uint64_t issues = 0;
  uint64_t quarantine_completed = 0;
  uint64_t quarantine_partial = 0;
  uint64_t quarantine_failed = 0;
  uint64_t reconciliations = 0;
  // Changed paths the run ended without scanning: still pending, or taken for a scan that an
  // interrupt cut short, when the run stopped fail-closed or was interrupted. A run that ends
  // by its duration scans every pending path first.
  uint64_t paths_left_unscanned = 0;
  json::Value to_json() const;
};

struct HealthIssue {
  std::string code;
  std::string message;
};

// The final account of a run.
struct WatchSummary {
  std::string started_at;
  std::string completed_at;
  WatchBackend backend_requested = WatchBackend::Auto;
  std::optional<WatchBackend> backend_active;  // none: no observer ran
  std::optional<std::string> fallback_reason;
  std::vector<std::string> roots;
  bool interrupted = false;
  bool operational_incomplete = false;
  WatchStats stats;
  std::vector<HealthIssue> health_issues;
  bool quarantine_requested = false;
  // "interrupted", "incomplete", "configured_rule_matches_detected" or
  // "no_configured_rule_matches", first rule that applies.
  std::string outcome() const;
  json::Value to_json() const;
};

}  // namespace pellor_tessel::watch
