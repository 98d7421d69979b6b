/*
 * Carries file system events from observer threads to the watch loop and merges them per path.
 * WatchEventHandler turns the events it handles into calls of submit, which filters them and
 * appends them to raw_ under mutex_. The loop's thread moves raw_ into pending_ through ingest,
 * which due, take_all and fold_below call first; pending_ belongs to that thread and has no lock.
 * Lost events travel beside this path as an atomic count and flag, lost directories as keys under
 * the same mutex.
 */
#include "pellor_tessel/watch/event_queue.hpp"

#include <algorithm>
#include <chrono>

#include "pellor_tessel/core/paths.hpp"

namespace pellor_tessel::watch {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The longest wait never falls below the debounce interval: 0.75 gives 5, 30 gives 30. A lower cap
// would release a path before its quiet period had passed.
DebouncedPathQueue::DebouncedPathQueue(const std::vector<std::string>& excluded_paths,
                                       double debounce_seconds, std::size_t max_events, Clock clock,
                                       PathFilter filter)
    : debounce_seconds_(debounce_seconds),
      max_wait_seconds_(std::max(debounce_seconds, MAX_PENDING_SECONDS)),
      max_events_(max_events),
      clock_(std::move(clock)),
      filter_(std::move(filter)) {
  for (const std::string& path : excluded_paths) excluded_keys_.push_back(path_key(path));
}

void DebouncedPathQueue::submit(const std::string& path, const std::string& event_type,
                                bool is_directory) noexcept {
  try {
    const std::string key = path_key(path);
    for (const std::string& excluded : excluded_keys_) {
      if (path_within(key, excluded)) {
        events_excluded_.fetch_add(1);
        return;
      }
    }
    std::string absolute = absolute_path(path);
    if (filter_ && filter_(absolute, is_directory)) {
      events_excluded_.fetch_add(1);
      return;
    }
    // Counted before the room is checked, so an event dropped for a full queue counts both as
    // received and as dropped.
    events_received_.fetch_add(1);
    QueuedPathEvent event{std::move(absolute), event_type, is_directory};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (raw_.size() < max_events_) {
        raw_.push_back(std::move(event));
        return;
      }
    }
    events_dropped_.fetch_add(1);
    overflowed_.store(true);
  } catch (...) {
    // Out of memory (or a failing home lookup for a "~" path): the event is lost, and a lost
    // event must stop the watch rather than vanish.
    events_dropped_.fetch_add(1);
    overflowed_.store(true);
  }
}

void DebouncedPathQueue::note_lost_events(uint64_t count) noexcept {
  // A report of zero lost events must not raise the overflow flag.
  if (count == 0) return;
  events_dropped_.fetch_add(count);
  overflowed_.store(true);
}

void DebouncedPathQueue::note_watch_lost(const std::string& directory) noexcept {
  try {
    std::string key = path_key(directory);
    std::lock_guard<std::mutex> lock(mutex_);
    lost_watch_keys_.push_back(std::move(key));
  } catch (...) {
    // Out of memory: a lost watch must still stop the watch, and a lost event does.
    note_lost_events(1);
  }
}

// Keys are added but never removed, so a directory once lost stays lost for this queue.
bool DebouncedPathQueue::watch_lost(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(lost_watch_keys_.begin(), lost_watch_keys_.end(), key) != lost_watch_keys_.end();
}

// Times count from when the loop takes an event in, not from when it was submitted. With a
// debounce of 0.75, a path first taken in at 10.0 and again at 14.6 is due at min(15.35, 15.0),
// which is 15.0.
void DebouncedPathQueue::ingest() {
  std::deque<QueuedPathEvent> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping under the lock keeps observers waiting only briefly; the slower work on each event
    // follows without it.
    taken.swap(raw_);
  }
  for (QueuedPathEvent& event : taken) {
    const std::string key = path_key(event.path);
    const double now = clock_();
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      it = pending_.emplace(key, PendingPath{event.path, {}, 0.0, now}).first;
    } else {
      ++events_debounced_;
    }
    PendingPath& entry = it->second;
    entry.event_types.insert(event.event_type);
    // Trailing-edge debounce, but never past the longest wait: a path changed more often
    // than the quiet period would otherwise never be released.
    entry.due_at = std::min(now + debounce_seconds_, entry.first_at + max_wait_seconds_);
  }
}

std::vector<PendingPath> DebouncedPathQueue::due() {
  // Taking in first lets a fresh event push back an entry that would otherwise be released now.
  ingest();
  const double now = clock_();
  std::vector<PendingPath> released;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.due_at <= now) {
      released.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return released;
}

std::vector<PendingPath> DebouncedPathQueue::take_all() {
  ingest();
  std::vector<PendingPath> all;
  all.reserve(pending_.size());
  for (auto& [key, entry] : pending_) all.push_back(std::move(entry));
  pending_.clear();
  return all;
}

std::size_t DebouncedPathQueue::fold_below(const std::string& directory) {
  ingest();
  const std::string key = path_key(directory);
  std::size_t folded = 0;
  // Keys below the directory begin with its key and sort after it, though not next to it
  // ("d-x" sorts between "d" and "d/x").
  for (auto it = pending_.upper_bound(key);
       it != pending_.end() && it->first.compare(0, key.size(), key) == 0;) {
    // A shared prefix is not enough: "d-x" begins with "d" but does not lie below it. The
    // directory's own entry stays, since upper_bound starts after its key.
    if (path_within(it->first, key)) {
      it = pending_.erase(it);
      ++folded;
    } else {
      ++it;
    }
  }
  events_debounced_ += folded;
  return folded;
}

uint64_t DebouncedPathQueue::clear_overflow() {
  // Read and zeroed in one step, so a drop counted meanwhile falls to this call or a later one. A
  // total over the run has to be summed from the returned values.
  const uint64_t dropped = events_dropped_.exchange(0);
  overflowed_.store(false);
  return dropped;
}

void FileSystemEventHandler::dispatch(const FileSystemEvent& event) {
  switch (event.kind) {
    case FileSystemEvent::Kind::Created:
      on_created(event);
      break;
    case FileSystemEvent::Kind::Modified:
      on_modified(event);
      break;
    case FileSystemEvent::Kind::Moved:
      on_moved(event);
      break;
    case FileSystemEvent::Kind::ClosedAfterWrite:
      on_closed(event);
      break;
    // WatchEventHandler does not override on_deleted, so it queues nothing for a deletion.
    case FileSystemEvent::Kind::Deleted:
      on_deleted(event);
      break;
    case FileSystemEvent::Kind::Other:
      break;
  }
}

void WatchEventHandler::on_created(const FileSystemEvent& event) {
  queue_.submit(event.src_path, "created", event.is_directory);
}

// A directory is queued only when it is created or moved; other changes to it are left out here
// and in on_closed.
void WatchEventHandler::on_modified(const FileSystemEvent& event) {
  if (!event.is_directory) queue_.submit(event.src_path, "modified", false);
}

void WatchEventHandler::on_moved(const FileSystemEvent& event) {
  queue_.submit(event.dest_path, "moved_to", event.is_directory);
}

void WatchEventHandler::on_closed(const FileSystemEvent& event) {
  if (!event.is_directory) queue_.submit(event.src_path, "closed_after_write", false);
}

void WatchEventHandler::on_events_lost(uint64_t count) {
  queue_.note_lost_events(count);
}

void WatchEventHandler::on_watch_lost(const std::string& directory) {
  queue_.note_watch_lost(directory);
}

}  // namespace pellor_tessel::watch
