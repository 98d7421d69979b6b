// Native change observer on Windows: ReadDirectoryChangesW on each scheduled directory, with
// the whole tree below it (the system watches subdirectories itself, so nothing is added as
// directories appear). A notification buffer the system could not fill, because more changed
// than it holds, is reported as lost events, so the watch stops fail-closed.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/watch/native_observer.hpp"

// The watch's headers name the change-filter bits like the macros of windows.h: they are read
// before it.
#include <windows.h>

#include "pellor_tessel/platform/windows/win32.hpp"
#include "pellor_tessel/platform/windows/win32_files.hpp"

namespace pellor_tessel::watch {

bool native_watch_uses_change_mask() {
  return true;
}

namespace {

using platform::UniqueFd;
namespace win32 = platform::win32;

// The largest buffer a watch on a network share accepts; DWORD-aligned as the call needs.
constexpr DWORD BUFFER_BYTES = 64 * 1024;

class Event {
 public:
  Event() : handle_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!handle_) win32::throw_last_error("event");
  }
  ~Event() { ::CloseHandle(handle_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// One scheduled directory: its handle, the read in flight and the thread that waits for it.
struct Watch {
  std::string root;  // absolute form, prefix of every reported path
  FileSystemEventHandler* handler = nullptr;
  UniqueFd directory;
  Event done;
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer = std::vector<DWORD>(BUFFER_BYTES / sizeof(DWORD));
  std::thread thread;
};

class DirectoryChangesObserver final : public Observer {
 public:
  explicit DirectoryChangesObserver(DWORD filter) : filter_(filter) {}

  ~DirectoryChangesObserver() override {
    stop();
    for (auto& watch : watches_)
      if (watch->thread.joinable()) watch->thread.join();
    // A read that never started a thread (start failed half-way) is cancelled here.
    for (auto& watch : watches_) cancel(*watch);
  }

  void schedule(FileSystemEventHandler& handler, const std::string& directory, bool) override {
    const std::string root = absolute_path(directory);
    const HANDLE handle = win32::open_path(
        root, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_OVERLAPPED);
    if (handle == INVALID_HANDLE_VALUE) win32::throw_last_error(root);
    auto watch = std::make_unique<Watch>();
    watch->directory = win32::checked_nofollow(handle, root, /*want_directory=*/true);
    watch->root = root;
    watch->handler = &handler;
    watch->overlapped.hEvent = watch->done.get();
    watches_.push_back(std::move(watch));
  }

  void start() override {
    // The first read is issued here, on the caller's thread: from then on the system keeps
    // every change for the next read, so nothing that happens after start() is missed.
    for (auto& watch : watches_)
      if (!issue(*watch)) win32::throw_last_error(watch->root);
    alive_.store(true);
    running_ = watches_.size();
    for (auto& watch : watches_) {
      Watch* w = watch.get();
      w->thread = std::thread([this, w] { run(*w); });
    }
    if (watches_.empty()) finish_one();
  }

  void stop() override {
    stop_requested_.store(true);
    ::SetEvent(stop_event_.get());
  }

  void join(std::optional<double> timeout) override {
    std::unique_lock<std::mutex> lock(done_mutex_);
    const auto finished = [this] { return running_ == 0; };
    if (timeout) {
      done_cv_.wait_for(lock, std::chrono::duration<double>(*timeout), finished);
    } else {
      done_cv_.wait(lock, finished);
    }
    if (!finished()) return;  // the destructor joins what is still running
    lock.unlock();
    for (auto& watch : watches_)
      if (watch->thread.joinable()) watch->thread.join();
  }

  bool is_alive() const override { return alive_.load(); }

 private:
  bool issue(Watch& watch) {
    ::ResetEvent(watch.done.get());
    return ::ReadDirectoryChangesW(win32::handle_of(watch.directory.get()), watch.buffer.data(),
                                   BUFFER_BYTES, TRUE, filter_, nullptr, &watch.overlapped,
                                   nullptr) != 0;
  }

  static void cancel(Watch& watch) {
    if (!watch.directory.valid()) return;
    const HANDLE handle = win32::handle_of(watch.directory.get());
    DWORD ignored = 0;
    if (::CancelIoEx(handle, &watch.overlapped) || ::GetLastError() != ERROR_NOT_FOUND)
      ::GetOverlappedResult(handle, &watch.overlapped, &ignored, TRUE);
    watch.directory.reset();
  }

  void deliver(Watch& watch, FileSystemEvent::Kind kind, const std::string& path, bool is_dir) {
    FileSystemEvent event;
    event.kind = kind;
    event.is_directory = is_dir;
    if (kind == FileSystemEvent::Kind::Moved)
      event.dest_path = path;
    else
      event.src_path = path;
    watch.handler->dispatch(event);
  }

  void handle_records(Watch& watch, DWORD bytes) {
    const auto* base = reinterpret_cast<const unsigned char*>(watch.buffer.data());
    DWORD offset = 0;
    while (offset + sizeof(FILE_NOTIFY_INFORMATION) <= bytes) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      const std::string path = join_path(watch.root, win32::utf8_from_wide(name));
      // Only what still exists can be told apart; a removed entry counts as a file.
      const auto is_directory = [&] {
        const auto st = platform::try_lstat(path);
        return st && st->is_directory() && !st->is_link();
      };
      switch (info->Action) {
        case FILE_ACTION_ADDED:
          deliver(watch, FileSystemEvent::Kind::Created, path, is_directory());
          break;
        case FILE_ACTION_MODIFIED:
          deliver(watch, FileSystemEvent::Kind::Modified, path, is_directory());
          break;
        case FILE_ACTION_RENAMED_NEW_NAME:
          deliver(watch, FileSystemEvent::Kind::Moved, path, is_directory());
          break;
        case FILE_ACTION_REMOVED:
        case FILE_ACTION_RENAMED_OLD_NAME:
          deliver(watch, FileSystemEvent::Kind::Deleted, path, false);
          break;
        default:
          break;
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }

  void run(Watch& watch) {
    const HANDLE handle = win32::handle_of(watch.directory.get());
    const HANDLE waits[2] = {stop_event_.get(), watch.done.get()};
    bool lost = false;
    while (!stop_requested_.load()) {
      const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (woke != WAIT_OBJECT_0 + 1) break;  // stop, or the wait itself failed
      DWORD bytes = 0;
      if (!::GetOverlappedResult(handle, &watch.overlapped, &bytes, FALSE)) {
        // The system gave up on the list of changes (too many to keep): they are lost.
        lost = ::GetLastError() != ERROR_NOTIFY_ENUM_DIR;
        if (lost) break;
        watch.handler->on_events_lost(1);
      } else if (bytes == 0) {
        // More changed than the buffer holds: the system kept no record of what.
        watch.handler->on_events_lost(1);
      } else {
        handle_records(watch, bytes);
      }
      if (stop_requested_.load()) break;
      lost = !issue(watch);
      if (lost) break;
    }
    // Any failure of the watch (the directory was removed, the share went away) leaves changes
    // unseen from now on: the handler hears that this directory's watch is lost, the handle
    // goes (so a removed directory's name is free again), and the loop finds the observer no
    // longer alive.
    cancel(watch);
    if (lost && !stop_requested_.load()) watch.handler->on_watch_lost(watch.root);
    alive_.store(false);
    finish_one();
  }

  void finish_one() {
    {
      std::lock_guard<std::mutex> lock(done_mutex_);
      if (running_ > 0) --running_;
    }
    done_cv_.notify_all();
  }

  DWORD filter_;
  std::vector<std::unique_ptr<Watch>> watches_;  // fixed once started
  Event stop_event_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> stop_requested_{false};
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  std::size_t running_ = 0;  // guarded by done_mutex_
};

}  // namespace

std::unique_ptr<Observer> create_native_observer(double) {
  return std::make_unique<DirectoryChangesObserver>(windows_native_change_mask());
}

}  // namespace pellor_tessel::watch
