#include "pellor_tessel/watch/observers.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/watch/native_observer.hpp"
#include "pellor_tessel/watch/polling_snapshot.hpp"
#include "pellor_tessel/watch/windows_change_mask.hpp"

namespace pellor_tessel::watch {
namespace {

// Hands one refresh's changes to the handler: deletions, then creations, then modifications,
// each in path order. A path that disappeared and one that appeared with the same file
// identity in the same refresh is reported as a move.
void dispatch_changes(TreeChanges& changes, FileSystemEventHandler& handler) {
  const auto by_path = [](const TreeChanges::Entry& a, const TreeChanges::Entry& b) {
    return a.path < b.path;
  };
  std::sort(changes.created.begin(), changes.created.end(), by_path);
  std::sort(changes.deleted.begin(), changes.deleted.end(), by_path);
  std::sort(changes.modified.begin(), changes.modified.end());

  std::unordered_map<std::string, std::string> moved_from;  // destination -> source
  std::unordered_set<std::string> move_sources;
  if (!changes.deleted.empty() && !changes.created.empty()) {
    const auto identity = [](const TreeChanges::Entry& e) {
      return std::to_string(e.device) + ":" + std::to_string(e.inode);
    };
    std::unordered_map<std::string, const std::string*> by_identity;
    for (const TreeChanges::Entry& gone : changes.deleted)
      if (gone.inode != 0) by_identity.emplace(identity(gone), &gone.path);
    for (const TreeChanges::Entry& added : changes.created) {
      if (added.inode == 0) continue;
      const auto it = by_identity.find(identity(added));
      if (it != by_identity.end() && *it->second != added.path) {
        moved_from[added.path] = *it->second;
        move_sources.insert(*it->second);
        by_identity.erase(it);
      }
    }
  }
  std::unordered_set<std::string> still_there;
  for (const TreeChanges::Entry& added : changes.created)
    if (move_sources.contains(added.path)) still_there.insert(added.path);

  for (const TreeChanges::Entry& gone : changes.deleted) {
    if (move_sources.contains(gone.path) && !still_there.contains(gone.path)) continue;
    handler.dispatch({FileSystemEvent::Kind::Deleted, gone.path, {}, gone.is_directory});
  }
  for (const TreeChanges::Entry& added : changes.created) {
    const auto move = moved_from.find(added.path);
    if (move != moved_from.end()) {
      handler.dispatch(
          {FileSystemEvent::Kind::Moved, move->second, added.path, added.is_directory});
    } else {
      handler.dispatch({FileSystemEvent::Kind::Created, added.path, {}, added.is_directory});
    }
  }
  for (const std::string& path : changes.modified)
    handler.dispatch({FileSystemEvent::Kind::Modified, path, {}, false});
}

// Finds changes by comparing successive listings of the watched trees. Links are listed as
// entries but never followed.
class PollingObserver final : public Observer {
 public:
  explicit PollingObserver(double interval) : interval_(interval) {}
  ~PollingObserver() override {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  void schedule(FileSystemEventHandler& handler, const std::string& directory, bool) override {
    const platform::FileStatus st = platform::lstat(directory);
    if (!st.is_directory() || st.is_link()) throw OsError(ENOTDIR, directory);
    trees_.push_back(
        std::make_unique<Tree>(Tree{absolute_path(directory), st.device, st.inode, &handler, {}}));
  }

  void start() override {
    // The first listing is taken before start returns, so every change after it is seen.
    const StopTest stopping = [this] { return stop_requested(); };
    for (const auto& tree : trees_) {
      if (!tree->snapshot.take(tree->root, stopping)) return;
    }
    alive_.store(true);
    thread_ = std::thread([this] { run(); });
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_requested_ = true;
    }
    wake_.notify_all();
  }

  void stop_after_last_look() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_look_ = true;
      stop_requested_ = true;
    }
    wake_.notify_all();
  }

  void join(std::optional<double> timeout) override {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeout) {
      done_cv_.wait_for(lock, std::chrono::duration<double>(*timeout),
                        [this] { return finished_; });
    } else {
      done_cv_.wait(lock, [this] { return finished_; });
    }
    if (!finished_) return;  // the destructor joins what is still running
    lock.unlock();
    thread_.join();
  }

  bool is_alive() const override { return alive_.load(); }

 private:
  struct Tree {
    std::string root;
    uint64_t device = 0;  // the scheduled directory's identity
    uint64_t inode = 0;
    FileSystemEventHandler* handler = nullptr;
    TreeSnapshot snapshot;
    bool lost = false;
  };

  bool stop_requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_requested_;
  }

  // Whether the scheduled directory is still the one listed before; a listing of whatever
  // took its place would report nothing true about the watched tree.
  bool still_there(const Tree& tree) {
    const auto st = platform::try_lstat(tree.root);
    return st && st->is_directory() && !st->is_link() && st->device == tree.device &&
           st->inode == tree.inode;
  }

  // One refresh of every tree; false when asked to stop meanwhile.
  bool poll_once(const StopTest& stopping) {
    for (const auto& tree : trees_) {
      if (tree->lost) continue;
      if (!still_there(*tree)) {
        tree->lost = true;
        tree->handler->on_watch_lost(tree->root);
        continue;
      }
      TreeChanges changes;
      if (!tree->snapshot.refresh(tree->root, changes, stopping)) return false;
      if (stopping()) return false;
      dispatch_changes(changes, *tree->handler);
    }
    return true;
  }

  void run() {
    platform::block_interrupts_in_this_thread();
    const StopTest stopping = [this] { return stop_requested(); };
    try {
      while (true) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          wake_.wait_for(lock, std::chrono::duration<double>(interval_),
                         [this] { return stop_requested_; });
          if (stop_requested_) break;
        }
        if (!poll_once(stopping)) break;
      }
      bool last_look = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        last_look = last_look_;
      }
      // One more listing, to its end, reports what changed since the one before.
      if (last_look) poll_once([] { return false; });
    } catch (...) {
      // A failure of our own (out of memory) ends delivery; the loop sees is_alive() false.
    }
    alive_.store(false);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_cv_.notify_all();
  }

  double interval_;
  std::vector<std::unique_ptr<Tree>> trees_;
  std::thread thread_;
  std::atomic<bool> alive_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_cv_;
  bool stop_requested_ = false;  // guarded by mutex_
  bool last_look_ = false;       // guarded by mutex_
  bool finished_ = false;        // guarded by mutex_
};

}  // namespace

std::unique_ptr<Observer> native_observer(double timeout_seconds) {
  configure_windows_native_change_mask();
  return create_native_observer(timeout_seconds);
}

std::unique_ptr<Observer> polling_observer(double timeout_seconds) {
  return std::make_unique<PollingObserver>(timeout_seconds);
}

}  // namespace pellor_tessel::watch
