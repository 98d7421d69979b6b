// Native change observer on Linux: inotify.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/watch/native_observer.hpp"

namespace pellor_tessel::watch {

bool native_watch_uses_change_mask() {
  return false;
}

namespace {

using platform::FileStatus;
using platform::list_directory;
using platform::open_directory_nofollow;
using platform::try_lstat;
using platform::UniqueFd;

constexpr uint32_t WATCH_MASK = IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;
// A scheduled directory is also watched for its own end: removed, moved away, or its file
// system unmounted (the kernel then drops the watch with IN_IGNORED).
constexpr uint32_t ROOT_WATCH_MASK = WATCH_MASK | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t ROOT_LOST = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// One inotify instance with a watch on every directory below the scheduled roots. Watches for
// directories created or moved in are added as their events arrive, together with every
// directory they already hold; a directory moved away loses its watches.
class InotifyObserver final : public Observer {
 public:
  explicit InotifyObserver(double timeout) : timeout_(timeout) {
    inotify_fd_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_fd_.valid()) throw_os_error("inotify");
    wake_fd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd_.valid()) throw_os_error("eventfd");
  }

  ~InotifyObserver() override {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  void schedule(FileSystemEventHandler& handler, const std::string& directory, bool) override {
    const FileStatus st = platform::lstat(directory);
    if (!st.is_directory() || st.is_link()) throw_os_error(ENOTDIR, directory);
    handlers_.insert(&handler);
    add_tree(absolute_path(directory), handler, /*root_must_succeed=*/true);
  }

  void start() override {
    alive_.store(true);
    thread_ = std::thread([this] { run(); });
  }

  void stop_after_last_look() override {
    last_look_.store(true);
    stop();
  }

  void stop() override {
    stop_requested_.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  }

  void join(std::optional<double> timeout) override {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(done_mutex_);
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
  struct Watched {
    std::string path;
    FileSystemEventHandler* handler;
    bool scheduled = false;  // a directory handed to schedule
  };

  // Adds a watch on dir and every directory below it, never following links. A directory
  // that vanished or cannot be read is left to the scans, which report it; running out of
  // watches or memory means changes would go unseen, so it fails.
  void add_tree(const std::string& top, FileSystemEventHandler& handler, bool root_must_succeed) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      const std::string dir = std::move(pending.back());
      pending.pop_back();
      const bool scheduled = root_must_succeed && dir == top;
      const int wd = ::inotify_add_watch(inotify_fd_.get(), dir.c_str(),
                                         scheduled ? ROOT_WATCH_MASK : WATCH_MASK);
      if (wd < 0) {
        const int err = errno;
        if (scheduled || err == ENOSPC || err == ENOMEM) throw_os_error(err, dir);
        continue;
      }
      // The same directory reached again keeps its first entry (and so its role).
      watches_.try_emplace(wd, Watched{dir, &handler, scheduled});
      std::vector<std::string> names;
      try {
        UniqueFd fd = open_directory_nofollow(dir);
        names = list_directory(fd.get(), dir);
      } catch (const std::system_error&) {
        continue;
      }
      for (const std::string& name : names) {
        const std::string path = join_path(dir, name);
        const auto st = try_lstat(path);
        if (st && st->is_directory() && !st->is_link()) pending.push_back(path);
      }
    }
  }

  void remove_tree(const std::string& top) {
    const std::string key = path_key(top);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (path_within(path_key(it->second.path), key)) {
        ::inotify_rm_watch(inotify_fd_.get(), it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void deliver(FileSystemEventHandler& handler, FileSystemEvent::Kind kind, const std::string& path,
               bool is_dir) {
    FileSystemEvent event;
    event.kind = kind;
    event.is_directory = is_dir;
    if (kind == FileSystemEvent::Kind::Moved) {
      event.dest_path = path;
    } else {
      event.src_path = path;
    }
    handler.dispatch(event);
  }

  void handle(const struct inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // The kernel dropped events: how many is unknown, but at least one.
      for (FileSystemEventHandler* handler : handlers_) handler->on_events_lost(1);
      return;
    }
    const auto found = watches_.find(ev.wd);
    if (found == watches_.end()) return;
    if (found->second.scheduled && (ev.mask & ROOT_LOST) != 0) {
      // Whatever now stands at that path is not what the watch covers: tell the loop, which
      // stops fail-closed, and report nothing more for it.
      const std::string lost = found->second.path;
      found->second.handler->on_watch_lost(lost);
      remove_tree(lost);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      watches_.erase(found);
      return;
    }
    if (ev.len == 0) return;  // events on the watched directory itself
    FileSystemEventHandler& handler = *found->second.handler;
    const std::string path = join_path(found->second.path, ev.name);
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & IN_CREATE) {
      if (is_dir) add_tree(path, handler, false);
      deliver(handler, FileSystemEvent::Kind::Created, path, is_dir);
    }
    if (ev.mask & IN_MOVED_FROM) {
      if (is_dir) remove_tree(path);
      deliver(handler, FileSystemEvent::Kind::Deleted, path, is_dir);
    }
    if (ev.mask & IN_MOVED_TO) {
      if (is_dir) add_tree(path, handler, false);
      deliver(handler, FileSystemEvent::Kind::Moved, path, is_dir);
    }
    if (ev.mask & IN_MODIFY) deliver(handler, FileSystemEvent::Kind::Modified, path, is_dir);
    if (ev.mask & IN_CLOSE_WRITE)
      deliver(handler, FileSystemEvent::Kind::ClosedAfterWrite, path, is_dir);
    if (ev.mask & IN_DELETE) deliver(handler, FileSystemEvent::Kind::Deleted, path, is_dir);
  }

  // Handles the events the kernel holds until it holds none, or a stop is asked; at the end
  // (to_the_end) whatever it held then, a bounded amount, however busy the tree still is.
  void drain(char* buffer, std::size_t size, bool to_the_end) {
    for (int reads = 0; to_the_end ? reads < 64 : !stop_requested_.load(); ++reads) {
      const ssize_t n = ::read(inotify_fd_.get(), buffer, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        throw_os_error("inotify");
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + offset);
        handle(*ev);
        offset += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
  }

  void run() {
    platform::block_interrupts_in_this_thread();
    alignas(struct inotify_event) char buffer[65536];
    const int wait_ms = static_cast<int>(std::max(50.0, timeout_ * 1000.0));
    try {
      while (!stop_requested_.load()) {
        struct pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (stop_requested_.load() || (fds[1].revents & POLLIN)) break;
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
        drain(buffer, sizeof buffer, false);
      }
      // The events the kernel still holds happened before the stop.
      if (last_look_.load()) drain(buffer, sizeof buffer, true);
    } catch (...) {
      // A watch that could not be added (no watches left) or a failed read: coverage is
      // unknown from here on, so the observer ends and the loop sees it no longer alive.
    }
    alive_.store(false);
    {
      std::lock_guard<std::mutex> lock(done_mutex_);
      finished_ = true;
    }
    done_cv_.notify_all();
  }

  double timeout_;
  UniqueFd inotify_fd_;
  UniqueFd wake_fd_;
  std::unordered_map<int, Watched> watches_;  // observer thread only once started
  std::set<FileSystemEventHandler*> handlers_;
  std::thread thread_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> last_look_{false};
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool finished_ = false;  // guarded by done_mutex_
};

}  // namespace

std::unique_ptr<Observer> create_native_observer(double timeout_seconds) {
  return std::make_unique<InotifyObserver>(timeout_seconds);
}

}  // namespace pellor_tessel::watch
