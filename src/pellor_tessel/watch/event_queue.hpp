// Event intake of the watch: observer threads submit (path, trigger, directory flag) into a
// bounded queue that never makes them wait; the loop's thread folds them per path and
// releases a path once it has been quiet for the debounce interval, or once its first
// unscanned change is MAX_PENDING_SECONDS (or the debounce interval, if longer) old, so a file
// that never stops changing is still scanned.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pellor_tessel::watch {

// Monotonic seconds.
using Clock = std::function<double()>;
// The system's monotonic clock in seconds.
double monotonic_seconds();

struct QueuedPathEvent {
  std::string path;  // absolute form
  std::string event_type;
  bool is_directory = false;
};

// The longest a changed path waits for its scan, counted from its first unscanned change,
// when the debounce interval is shorter.
inline constexpr double MAX_PENDING_SECONDS = 5.0;

struct PendingPath {
  std::string path;                   // path of the event that opened the entry
  std::set<std::string> event_types;  // sorted, without repeats
  double due_at = 0.0;
  double first_at = 0.0;  // when the entry's first event was taken in
};

// Whether events for an absolute path are to be ignored (the user's exclusion patterns).
// Called on observer threads; must be thread-safe and must not touch the file system.
using PathFilter = std::function<bool(const std::string& path, bool is_directory)>;

class DebouncedPathQueue {
 public:
  DebouncedPathQueue(const std::vector<std::string>& excluded_paths, double debounce_seconds,
                     std::size_t max_events, Clock clock = monotonic_seconds,
                     PathFilter filter = {});

  // Observer threads: queues one event or counts it as excluded or dropped. Never fails and
  // never waits for the consumer beyond a short critical section. Thread-safe.
  void submit(const std::string& path, const std::string& event_type, bool is_directory) noexcept;
  // Observer threads: events lost before they reached the queue (a kernel queue overflow)
  // count as dropped and raise the overflow flag. Thread-safe.
  void note_lost_events(uint64_t count) noexcept;
  // Observer threads: the observer can no longer report changes below this scheduled
  // directory (it was deleted, moved or unmounted). Thread-safe.
  void note_watch_lost(const std::string& directory) noexcept;
  // Whether the observer lost its watch on the directory with this path key. Thread-safe.
  bool watch_lost(const std::string& key) const;

  // Loop thread only: moves every queued event into the pending map.
  void ingest();
  // Loop thread only: entries whose quiet period is over, or which have waited the longest a
  // change may wait, in ascending key order.
  std::vector<PendingPath> due();
  // Loop thread only: takes in what is queued and hands over every pending entry, due or
  // not, in ascending key order (a run that ends scans them all).
  std::vector<PendingPath> take_all();
  // Loop thread only: events dropped since the previous call; clears the overflow flag.
  uint64_t clear_overflow();
  // Loop thread only, right before a directory is scanned as a tree: takes in what is queued
  // and drops the pending entries below the directory, since that scan reads them after
  // every event they hold. Returns how many were dropped; each counts as debounced.
  std::size_t fold_below(const std::string& directory);
  // Loop thread only: due entries that were covered otherwise (a directory scanned in the
  // same turn) count as debounced; those found to lie in an excluded directory count as
  // excluded.
  void note_folded(uint64_t count) { events_debounced_ += count; }
  void note_excluded(uint64_t count) { events_excluded_.fetch_add(count); }

  bool overflowed() const { return overflowed_.load(); }
  uint64_t events_received() const { return events_received_.load(); }
  uint64_t events_excluded() const { return events_excluded_.load(); }
  uint64_t events_dropped() const { return events_dropped_.load(); }
  uint64_t events_debounced() const { return events_debounced_; }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  std::vector<std::string> excluded_keys_;
  double debounce_seconds_;
  double max_wait_seconds_;
  std::size_t max_events_;
  Clock clock_;
  PathFilter filter_;
  mutable std::mutex mutex_;
  std::deque<QueuedPathEvent> raw_;           // guarded by mutex_
  std::vector<std::string> lost_watch_keys_;  // guarded by mutex_
  std::map<std::string, PendingPath> pending_;
  std::atomic<bool> overflowed_{false};
  std::atomic<uint64_t> events_received_{0};
  std::atomic<uint64_t> events_excluded_{0};
  std::atomic<uint64_t> events_dropped_{0};
  uint64_t events_debounced_ = 0;
};

// An event as an observer delivers it.
struct FileSystemEvent {
  enum class Kind { Created, Modified, Moved, ClosedAfterWrite, Deleted, Other };
  Kind kind = Kind::Other;
  std::string src_path;
  std::string dest_path;  // moves only
  bool is_directory = false;
};

// What an observer calls on its own threads. Every operation does nothing by default.
class FileSystemEventHandler {
 public:
  virtual ~FileSystemEventHandler() = default;
  // Routes an event to the operation for its kind.
  void dispatch(const FileSystemEvent& event);
  virtual void on_created(const FileSystemEvent&) {}
  virtual void on_modified(const FileSystemEvent&) {}
  virtual void on_moved(const FileSystemEvent&) {}
  virtual void on_closed(const FileSystemEvent&) {}
  virtual void on_deleted(const FileSystemEvent&) {}
  // The observer knows it lost this many events (its own queue overflowed).
  virtual void on_events_lost(uint64_t) {}
  // The observer lost its watch on a scheduled directory (deleted, moved away, unmounted):
  // nothing below it is reported any more.
  virtual void on_watch_lost(const std::string&) {}
};

// Turns observer events into queue submissions; touches nothing but the queue.
class WatchEventHandler : public FileSystemEventHandler {
 public:
  explicit WatchEventHandler(DebouncedPathQueue& queue) : queue_(queue) {}
  void on_created(const FileSystemEvent& event) override;
  void on_modified(const FileSystemEvent& event) override;
  void on_moved(const FileSystemEvent& event) override;
  void on_closed(const FileSystemEvent& event) override;
  void on_events_lost(uint64_t count) override;
  void on_watch_lost(const std::string& directory) override;

 private:
  DebouncedPathQueue& queue_;
};

}  // namespace pellor_tessel::watch
