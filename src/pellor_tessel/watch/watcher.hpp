// The foreground watch loop: starts an observer, scans all roots as a baseline, scans each
// changed path once it has been quiet, rescans at the reconcile interval, emits heartbeats,
// and stops fail-closed as soon as it can no longer vouch for its coverage.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/records.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/scanner.hpp"
#include "pellor_tessel/watch/config.hpp"
#include "pellor_tessel/watch/event_queue.hpp"
#include "pellor_tessel/watch/observers.hpp"

namespace pellor_tessel::watch {

// Receives every watch event record; a failure it throws passes out of run.
using RecordCallback = std::function<void(const json::Value&)>;
// Returns a message when the watch must stop (the rule feed changed), else nothing.
using HealthCheck = std::function<std::optional<std::string>()>;
// What a batch is: the scan of changed paths; a pass over every root that reads every file
// (the baseline, --full-reconcile, and at least once an hour); or a pass that keeps the
// verdicts of files whose identity and change evidence are as when this session last read them.
enum class ScanKind { ChangedPaths, FullPass, ReusingPass };
// Scans files and directories; throws Interrupted on Ctrl-C.
using ScanFunction = std::function<ScanResult(const std::vector<std::string>&, ScanKind)>;
// Moves a finding into quarantine and returns the entry's metadata; throws
// QuarantinePartialError or another error of the program for a quarantine that did not
// complete.
using QuarantineFunction =
    std::function<json::Value(const FileFinding&, const std::string& state_dir)>;

inline constexpr const char* WATCH_EVENT_SCHEMA = "pellor.tessel.watch-event.v1";
inline constexpr double MIN_DURATION_SECONDS = 0.1;
inline constexpr double MAX_DURATION_SECONDS = 604800;
// The longest a session goes without a pass that reads every file, in seconds of session time.
inline constexpr double FULL_PASS_SECONDS = 3600;

// Whether an entry at a path relative to its watch root ("a/b.txt") is excluded by the user's
// patterns. Called on observer threads: must be thread-safe and must not touch the file system.
using ExclusionTest = std::function<bool(std::string_view relative_path, bool is_directory)>;
// Told on the loop's thread that an initial or reconcile pass starts (true) and that it has
// ended (false), however it ended, before anything about it is emitted. Scans of single
// changed paths never call it.
using PassCallback = std::function<void(bool pass_running)>;

struct WatcherOptions {
  RecordCallback on_record;                  // default: discard
  ObserverFactory native_observer_factory;   // default: native_observer
  ObserverFactory polling_observer_factory;  // default: polling_observer
  HealthCheck health_check;                  // default: always healthy
  Clock clock;                               // default: monotonic_seconds
  QuarantineFunction quarantine;             // default: vault::quarantine_finding below the roots
  // Events for excluded paths are ignored like those for the state directory; the passes
  // leave them out through the scanner's own patterns. Default: the scanner's patterns when
  // the watcher is built on a Scanner, else nothing excluded.
  ExclusionTest excluded;
  // For a progress display of the passes. Default: nothing.
  PassCallback on_pass;
};

// "incomplete" when the result has issues, else by its findings.
std::string scan_outcome(const ScanResult& result);

class ForegroundProtectionWatcher {
 public:
  // Normalises the roots; throws their WatchError. Starts nothing. The scanner must outlive
  // the watcher; events below paths its patterns exclude are ignored. The verdicts of the
  // session are kept in memory, with the watcher.
  ForegroundProtectionWatcher(const scan::Scanner& scanner, const WatchConfig& config,
                              WatcherOptions options = {});
  // The same with any scan function in place of a scanner.
  ForegroundProtectionWatcher(ScanFunction scan, WatchConfig config, WatcherOptions options = {});
  ~ForegroundProtectionWatcher();
  ForegroundProtectionWatcher(const ForegroundProtectionWatcher&) = delete;
  ForegroundProtectionWatcher& operator=(const ForegroundProtectionWatcher&) = delete;

  // Runs the watch on the calling thread until the duration (seconds; none = until stopped)
  // ends, an interrupt arrives or coverage is lost. Throws WatchError for a duration out of
  // range or an observer that cannot start, and passes on failures of the record callback,
  // the scan, the health check and unmapped quarantine failures. One run per watcher.
  WatchSummary run(std::optional<double> duration_seconds);

  const std::vector<WatchRoot>& roots() const { return roots_; }
  const std::string& session_id() const { return session_id_; }
  // The backend the run uses; none before an observer ran.
  std::optional<WatchBackend> backend_active() const { return backend_active_; }

 private:
  // What became of a due path.
  enum class PendingFate { NotScanned, ScannedFile, ScannedDirectory };

  void emit(const std::string& event, json::Object fields);
  void health_issue(const std::string& code, const std::string& message);
  json::Value stats_snapshot() const;
  const WatchRoot* scope_for(const std::string& path) const;
  bool excluded_by_pattern(const std::string& path, bool is_directory) const;
  bool within_state_directory(const std::string& path, const WatchRoot& root,
                              const platform::FileStatus& status) const;
  // Scans the given pending paths in order; those an interrupt keeps from their scan count
  // as left unscanned.
  void scan_pending_paths(std::vector<PendingPath> pending);
  PendingFate scan_pending(const PendingPath& pending);
  // Scans one batch; a pass over every root (initial or reconcile) tells on_pass.
  void scan_paths(const std::vector<std::string>& paths, const std::vector<std::string>& triggers,
                  ScanKind kind);
  ScanResult scan_pass(const std::vector<std::string>& paths, ScanKind kind);
  json::Array quarantine_findings(const ScanResult& result);
  // A pass over every root; now is the loop's clock when it was due.
  void reconcile(const std::string& trigger, double now);
  bool roots_are_healthy();
  void pin_roots();
  std::unique_ptr<Observer> new_observer(WatchBackend backend);
  void start_observer();
  // last_look: the observer reports what it has not yet before it ends.
  void stop_observer(bool last_look = false);
  bool backend_is_healthy();
  void emit_session_started();
  enum class RunEnd { Duration, Stopped, Interrupted };
  // Runs the turns until one says to leave; returns why the run ends.
  RunEnd turn_loop(std::optional<double> duration, double started);
  // A run that ends by its duration: the observer stops and every path still pending is
  // scanned, so no change seen is left out of the summary.
  void scan_remaining();
  // One turn after the clock was read; returns whether the run is to end.
  bool turn(double now);
  // Counts the last events once the observer has stopped; raises the late-loss issue.
  void settle();
  // Counts the changed paths the run ends without scanning; any makes the run incomplete.
  void account_unscanned_paths();
  void account_late_losses();
  WatchSummary summarize(const std::string& started_at, bool interrupted) const;
  std::vector<std::string> root_paths() const;

  ScanFunction scan_;
  WatchConfig config_;
  RecordCallback on_record_;
  ObserverFactory native_factory_;
  ObserverFactory polling_factory_;
  HealthCheck health_check_;
  Clock clock_;
  QuarantineFunction quarantine_;
  ExclusionTest excluded_;
  PassCallback on_pass_;
  std::vector<WatchRoot> roots_;
  // Each root held open for the run: while the old directory is held, a directory made in
  // its place cannot be given its inode number, so the device/inode test stays sound.
  std::vector<platform::UniqueFd> root_pins_;
  // The state directory's device and inode (links followed), taken when the run starts.
  std::optional<std::pair<uint64_t, uint64_t>> state_identity_;
  std::unique_ptr<DebouncedPathQueue> queue_;
  std::unique_ptr<WatchEventHandler> handler_;
  std::optional<WatchBackend> backend_active_;
  std::optional<std::string> fallback_reason_;
  WatchStats stats_;
  std::vector<HealthIssue> health_issues_;
  bool operational_incomplete_ = false;
  std::string session_id_;
  uint64_t sequence_ = 0;
  bool ran_ = false;
  // Due paths taken from the queue whose scan an interrupt cut short or kept from starting.
  uint64_t unscanned_in_hand_ = 0;
  double next_reconcile_ = 0, next_health_check_ = 0, next_heartbeat_ = 0;
  double last_full_pass_ = 0;  // when the last pass that read every file began
  // Declared last so they are destroyed first: observers whose threads outlived their join
  // time-out still deliver to the handler above until they are joined here.
  std::unique_ptr<Observer> observer_;
  std::vector<std::unique_ptr<Observer>> retired_observers_;
};

}  // namespace pellor_tessel::watch
