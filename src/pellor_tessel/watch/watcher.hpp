// The foreground watch loop: starts an observer, scans all roots as a baseline, scans each
// changed path once it has been quiet, rescans at the reconcile interval, emits heartbeats,
// and stops fail-closed as soon as it can no longer vouch for its coverage.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/records.hpp"
#include "pellor_tessel/scan/scanner.hpp"
#include "pellor_tessel/watch/config.hpp"
#include "pellor_tessel/watch/event_queue.hpp"
#include "pellor_tessel/watch/observers.hpp"

namespace pellor_tessel::watch {

// Receives every watch event record; a failure it throws passes out of run.
using RecordCallback = std::function<void(const json::Value&)>;
// Returns a message when the watch must stop (the rule feed changed), else nothing.
using HealthCheck = std::function<std::optional<std::string>()>;
// Scans files and directories; throws Interrupted on Ctrl-C.
using ScanFunction = std::function<ScanResult(const std::vector<std::string>&)>;
// Moves a finding into quarantine and returns the entry's metadata; throws
// QuarantinePartialError or another error of the program for a quarantine that did not
// complete.
using QuarantineFunction =
    std::function<json::Value(const FileFinding&, const std::string& state_dir)>;

inline constexpr const char* WATCH_EVENT_SCHEMA = "pellor.tessel.watch-event.v1";
inline constexpr double MIN_DURATION_SECONDS = 0.1;
inline constexpr double MAX_DURATION_SECONDS = 604800;

struct WatcherOptions {
  RecordCallback on_record;                  // default: discard
  ObserverFactory native_observer_factory;   // default: _native_observer
  ObserverFactory polling_observer_factory;  // default: _polling_observer
  HealthCheck health_check;                  // default: always healthy
  Clock clock;                               // default: monotonic_seconds
  QuarantineFunction quarantine;             // default: vault::quarantine_finding
};

// "incomplete" when the result has issues, else by its findings.
std::string _scan_outcome(const ScanResult& result);

class ForegroundProtectionWatcher {
 public:
  // Normalises the roots; throws their WatchError. Starts nothing. The scanner must outlive
  // the watcher.
  ForegroundProtectionWatcher(const scan::Scanner& scanner, WatchConfig config,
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
  const std::string& backend_active() const { return backend_active_; }

 private:
  void _emit(const std::string& event, json::Object fields);
  void _health_issue(const std::string& code, const std::string& message);
  json::Value _stats_snapshot() const;
  const WatchRoot* _scope_for(const std::string& path) const;
  void _scan_pending(const PendingPath& pending);
  void _scan_paths(const std::vector<std::string>& paths, const std::vector<std::string>& triggers);
  void _reconcile(const std::string& trigger);
  bool _roots_are_healthy();
  std::unique_ptr<Observer> _new_observer(const std::string& backend);
  void _start_observer();
  void _stop_observer();
  bool _backend_is_healthy();
  // Runs the turns until one says to leave; returns whether the run was interrupted.
  bool _turn_loop(std::optional<double> duration, double started);
  std::vector<std::string> _root_paths() const;

  ScanFunction scan_;
  WatchConfig config_;
  RecordCallback on_record_;
  ObserverFactory native_factory_;
  ObserverFactory polling_factory_;
  HealthCheck health_check_;
  Clock clock_;
  QuarantineFunction quarantine_;
  std::vector<WatchRoot> roots_;
  std::unique_ptr<DebouncedPathQueue> queue_;
  std::unique_ptr<WatchEventHandler> handler_;
  std::string backend_active_ = "not-started";
  std::optional<std::string> fallback_reason_;
  WatchStats stats_;
  std::vector<HealthIssue> health_issues_;
  bool operational_incomplete_ = false;
  std::string session_id_;
  uint64_t sequence_ = 0;
  bool ran_ = false;
  double next_reconcile_ = 0, next_health_check_ = 0, next_heartbeat_ = 0;
  // Declared last so they are destroyed first: observers whose threads outlived their join
  // time-out still deliver to the handler above until they are joined here.
  std::unique_ptr<Observer> observer_;
  std::vector<std::unique_ptr<Observer>> retired_observers_;
};

}  // namespace pellor_tessel::watch
