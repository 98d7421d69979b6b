#include "pellor_tessel/watch/observers.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/platform/watch_listing.hpp"
#include "pellor_tessel/watch/native_observer.hpp"

namespace pellor_tessel::watch {
namespace {

std::atomic<uint32_t> g_windows_change_mask{DEFAULT_WINDOWS_CHANGE_FILTER};

// What a listing remembers of one entry; a change in any of these is a change of the file.
struct EntrySignature {
  platform::FileKind kind = platform::FileKind::Other;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const EntrySignature&) const = default;
};
using Listing = std::unordered_map<std::string, EntrySignature>;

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
    trees_.push_back(Tree{absolute_path(directory), &handler, {}});
  }

  void start() override {
    // The first listing is taken before start returns, so every change after it is seen.
    for (Tree& tree : trees_) {
      if (!take_listing(tree.root, tree.listing)) return;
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
    FileSystemEventHandler* handler;
    Listing listing;
  };

  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_requested_;
  }

  // Lists the tree below root without following links; false when asked to stop meanwhile.
  bool take_listing(const std::string& root, Listing& out, std::size_t expected = 0) {
    Listing fresh;
    fresh.reserve(expected);
    std::vector<std::string> pending{root};
    std::size_t visited = 0;
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      std::vector<std::pair<std::string, platform::FileStatus>> entries;
      try {
        entries = platform::list_directory_status(dir);
      } catch (const std::exception&) {
        continue;  // vanished or unreadable: the scans report what they cannot read
      }
      for (const auto& [name, st] : entries) {
        if ((++visited & 1023) == 0 && stopping()) return false;
        std::string path = join_path(dir, name);
        if (st.is_directory() && !st.is_link()) pending.push_back(path);
        fresh.emplace(std::move(path),
                      EntrySignature{st.kind, st.device, st.inode, st.size, st.mtime_ns});
      }
    }
    out = std::move(fresh);
    return true;
  }

  static void compare(const Listing& before, const Listing& after,
                      FileSystemEventHandler& handler) {
    std::vector<std::pair<std::string, const EntrySignature*>> created, deleted;
    std::vector<std::string> modified;
    for (const auto& [path, sig] : after) {
      const auto old = before.find(path);
      if (old == before.end()) {
        created.emplace_back(path, &sig);
      } else if (old->second.kind != sig.kind || old->second.inode != sig.inode ||
                 old->second.device != sig.device) {
        deleted.emplace_back(path, &old->second);
        created.emplace_back(path, &sig);
      } else if (!(old->second == sig) && sig.kind != platform::FileKind::Directory) {
        modified.push_back(path);
      }
    }
    for (const auto& [path, sig] : before)
      if (!after.contains(path)) deleted.emplace_back(path, &sig);
    std::sort(created.begin(), created.end());
    std::sort(deleted.begin(), deleted.end());
    std::sort(modified.begin(), modified.end());

    // A path that disappeared and one that appeared with the same file identity is a move.
    std::unordered_map<std::string, std::string> moved_from;  // destination -> source
    if (!deleted.empty() && !created.empty()) {
      std::unordered_map<std::string, std::string> by_identity;
      for (const auto& [path, sig] : deleted)
        if (sig->inode != 0)
          by_identity.emplace(std::to_string(sig->device) + ":" + std::to_string(sig->inode), path);
      for (const auto& [path, sig] : created) {
        const auto it =
            by_identity.find(std::to_string(sig->device) + ":" + std::to_string(sig->inode));
        if (sig->inode != 0 && it != by_identity.end() && it->second != path) {
          moved_from[path] = it->second;
          by_identity.erase(it);
        }
      }
    }
    std::unordered_map<std::string, bool> move_sources;
    for (const auto& [dest, src] : moved_from) move_sources[src] = true;

    for (const auto& [path, sig] : deleted) {
      if (move_sources.contains(path) && !after.contains(path)) continue;
      handler.dispatch(
          {FileSystemEvent::Kind::Deleted, path, {}, sig->kind == platform::FileKind::Directory});
    }
    for (const auto& [path, sig] : created) {
      const bool is_dir = sig->kind == platform::FileKind::Directory;
      const auto move = moved_from.find(path);
      if (move != moved_from.end()) {
        handler.dispatch({FileSystemEvent::Kind::Moved, move->second, path, is_dir});
      } else {
        handler.dispatch({FileSystemEvent::Kind::Created, path, {}, is_dir});
      }
    }
    for (const std::string& path : modified)
      handler.dispatch({FileSystemEvent::Kind::Modified, path, {}, false});
  }

  void run() {
    platform::block_interrupts_in_this_thread();
    try {
      while (true) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          wake_.wait_for(lock, std::chrono::duration<double>(interval_),
                         [this] { return stop_requested_; });
          if (stop_requested_) break;
        }
        for (Tree& tree : trees_) {
          Listing next;
          if (!take_listing(tree.root, next, tree.listing.size())) break;
          if (stopping()) break;
          compare(tree.listing, next, *tree.handler);
          tree.listing = std::move(next);
        }
      }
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
  std::vector<Tree> trees_;
  std::thread thread_;
  std::atomic<bool> alive_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_cv_;
  bool stop_requested_ = false;  // guarded by mutex_
  bool finished_ = false;        // guarded by mutex_
};

}  // namespace

std::unique_ptr<Observer> _native_observer(double timeout_seconds) {
  _configure_windows_native_change_mask();
  return create_native_observer(timeout_seconds);
}

std::unique_ptr<Observer> _polling_observer(double timeout_seconds) {
  return std::make_unique<PollingObserver>(timeout_seconds);
}

uint32_t narrow_windows_change_mask(uint32_t filter) {
  const uint32_t narrowed = filter & ~FILE_NOTIFY_CHANGE_LAST_ACCESS;
  // The filter is a DWORD; a value with the sign bit set reads as negative where it is kept
  // in a signed integer, and such a filter is refused like an empty one.
  if (static_cast<int32_t>(narrowed) <= 0)
    throw WatchError("Windows native watch notification mask is invalid");
  return narrowed;
}

void configure_change_mask(bool is_windows, uint32_t& filter) {
  if (!is_windows) return;
  filter = narrow_windows_change_mask(filter);
}

void _configure_windows_native_change_mask() {
  uint32_t filter = g_windows_change_mask.load();
  configure_change_mask(native_watch_uses_change_mask(), filter);
  g_windows_change_mask.store(filter);
}

uint32_t windows_native_change_mask() {
  return g_windows_change_mask.load();
}

}  // namespace pellor_tessel::watch
