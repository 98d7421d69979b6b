// Native change observer on macOS: one FSEvents stream per scheduled directory, with file-level
// events, delivered on one serial dispatch queue. FSEvents watches whole trees itself, reports
// real paths (turned back into the root's spelling here) and merges the flags of a path between
// deliveries; what the flags mean is decided in fsevents_mapping, plain code tested everywhere.
// Lost or folded events and a root that goes are passed on, so the watch stops fail-closed.
#include <dispatch/dispatch.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/watch/fsevents_mapping.hpp"
#include "pellor_tessel/watch/native_observer.hpp"

// The few CoreFoundation and FSEvents declarations the observer uses, written out so that the
// build needs no SDK headers (cross builds link text stubs of the two frameworks; a build with
// Xcode links the frameworks themselves). They are Apple's C interfaces as documented; the
// opaque structure names are the program's own, which C linkage leaves out of every symbol.
extern "C" {
typedef const void* CFTypeRef;
typedef const struct OpaqueCFAllocator* CFAllocatorRef;
typedef const struct OpaqueCFString* CFStringRef;
typedef const struct OpaqueCFArray* CFArrayRef;
typedef signed long CFIndex;
typedef unsigned char Boolean;
typedef double CFTimeInterval;
struct CFArrayCallBacks;
extern const CFAllocatorRef kCFAllocatorDefault;
extern const struct CFArrayCallBacks kCFTypeArrayCallBacks;
CFStringRef CFStringCreateWithFileSystemRepresentation(CFAllocatorRef allocator,
                                                       const char* buffer);
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const struct CFArrayCallBacks* callbacks);
void CFRelease(CFTypeRef object);

typedef uint64_t FSEventStreamEventId;
typedef uint32_t FSEventStreamCreateFlags;
typedef uint32_t FSEventStreamEventFlags;
typedef struct OpaqueFSEventStream* FSEventStreamRef;
typedef const struct OpaqueFSEventStream* ConstFSEventStreamRef;
struct FSEventStreamContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
};
typedef void (*FSEventStreamCallback)(ConstFSEventStreamRef stream, void* info, size_t count,
                                      void* paths, const FSEventStreamEventFlags flags[],
                                      const FSEventStreamEventId ids[]);
FSEventStreamRef FSEventStreamCreate(CFAllocatorRef allocator, FSEventStreamCallback callback,
                                     struct FSEventStreamContext* context, CFArrayRef paths,
                                     FSEventStreamEventId since, CFTimeInterval latency,
                                     FSEventStreamCreateFlags flags);
void FSEventStreamSetDispatchQueue(FSEventStreamRef stream, dispatch_queue_t queue);
Boolean FSEventStreamStart(FSEventStreamRef stream);
void FSEventStreamStop(FSEventStreamRef stream);
void FSEventStreamInvalidate(FSEventStreamRef stream);
void FSEventStreamRelease(FSEventStreamRef stream);
}

namespace pellor_tessel::watch {

bool native_watch_uses_change_mask() {
  return false;
}

namespace {

constexpr FSEventStreamEventId SINCE_NOW = 0xFFFFFFFFFFFFFFFFull;
// The queue debounces; the stream only has to hand events on promptly.
constexpr double LATENCY_SECONDS = 0.05;

template <typename T>
struct CfReleaser {
  void operator()(T ref) const {
    if (ref) CFRelease(ref);
  }
};
template <typename T>
using CfRef = std::unique_ptr<std::remove_pointer_t<T>, CfReleaser<T>>;

class FsEventsObserver;

// One scheduled directory and its stream.
struct Watch {
  FsEventsObserver* observer = nullptr;
  FileSystemEventHandler* handler = nullptr;
  fsevents::RootForms forms;
  FSEventStreamRef stream = nullptr;
  bool lost = false;  // dispatch queue only
};

class FsEventsObserver final : public Observer {
 public:
  explicit FsEventsObserver(double timeout) : latency_(std::min(timeout, LATENCY_SECONDS)) {}

  ~FsEventsObserver() override { stop(); }

  void schedule(FileSystemEventHandler& handler, const std::string& directory, bool) override {
    const std::string root = absolute_path(directory);
    const platform::FileStatus st = platform::lstat(root);
    if (!st.is_directory() || st.is_link()) platform::throw_os_error(ENOTDIR, root);
    const std::string real = platform::resolve_path(root);
    // 0: the volume ignores case (the default on macOS); -1: it cannot tell, so take the
    // default too.
    const bool case_insensitive = ::pathconf(real.c_str(), _PC_CASE_SENSITIVE) != 1;
    auto watch = std::make_unique<Watch>();
    watch->observer = this;
    watch->handler = &handler;
    watch->forms = fsevents::root_forms(root, real, case_insensitive);
    watches_.push_back(std::move(watch));
  }

  void start() override {
    queue_ = ::dispatch_queue_create("pellor-tessel.watch", DISPATCH_QUEUE_SERIAL);
    if (!queue_) throw WatchError("cannot create the FSEvents dispatch queue");
    for (auto& watch : watches_) {
      const std::string& real = watch->forms.real_forms.front();
      CfRef<CFStringRef> path(
          CFStringCreateWithFileSystemRepresentation(kCFAllocatorDefault, real.c_str()));
      if (!path) throw WatchError("cannot watch " + watch->forms.spelling + ": path not usable");
      const void* paths[] = {path.get()};
      CfRef<CFArrayRef> list(CFArrayCreate(kCFAllocatorDefault, paths, 1, &kCFTypeArrayCallBacks));
      if (!list) throw WatchError("cannot watch " + watch->forms.spelling + ": out of memory");
      FSEventStreamContext context{0, watch.get(), nullptr, nullptr, nullptr};
      watch->stream = FSEventStreamCreate(
          kCFAllocatorDefault, &FsEventsObserver::on_events, &context, list.get(), SINCE_NOW,
          latency_,
          fsevents::CREATE_FILE_EVENTS | fsevents::CREATE_NO_DEFER | fsevents::CREATE_WATCH_ROOT);
      if (!watch->stream)
        throw WatchError("cannot watch " + watch->forms.spelling + ": FSEvents refused the stream");
      FSEventStreamSetDispatchQueue(watch->stream, queue_);
      if (!FSEventStreamStart(watch->stream))
        throw WatchError("cannot watch " + watch->forms.spelling + ": FSEvents did not start");
    }
    alive_.store(true);
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (stopped_) return;
    stopped_ = true;
    stop_requested_.store(true);
    if (queue_) {
      // Stopped and invalidated on the queue itself, so no delivery runs meanwhile and none
      // follows; a delivery in progress finishes first.
      ::dispatch_sync_f(queue_, this, [](void* self) {
        for (auto& watch : static_cast<FsEventsObserver*>(self)->watches_) {
          if (!watch->stream) continue;
          FSEventStreamStop(watch->stream);
          FSEventStreamInvalidate(watch->stream);
        }
      });
    }
    for (auto& watch : watches_) {
      if (watch->stream) FSEventStreamRelease(watch->stream);
      watch->stream = nullptr;
    }
    if (queue_) ::dispatch_release(queue_);
    queue_ = nullptr;
    alive_.store(false);
    stopped_cv_.notify_all();
  }

  void join(std::optional<double> timeout) override {
    std::unique_lock<std::mutex> lock(control_mutex_);
    if (timeout) {
      stopped_cv_.wait_for(lock, std::chrono::duration<double>(*timeout),
                           [this] { return stopped_; });
    } else {
      stopped_cv_.wait(lock, [this] { return stopped_; });
    }
  }

  bool is_alive() const override { return alive_.load(); }

 private:
  static void on_events(ConstFSEventStreamRef, void* info, size_t count, void* paths,
                        const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
    // Ctrl-C belongs to the loop's thread, whose waits it must cut short.
    platform::block_interrupts_in_this_thread();
    Watch& watch = *static_cast<Watch*>(info);
    const auto* const* names = static_cast<const char* const*>(paths);
    for (size_t i = 0; i < count && !watch.observer->stop_requested_.load(); ++i) {
      try {
        handle(watch, names[i], flags[i]);
      } catch (...) {
        // Out of memory while placing the event: what changed went unseen.
        watch.handler->on_events_lost(1);
      }
    }
  }

  static void handle(Watch& watch, const char* reported, FSEventStreamEventFlags flags) {
    const std::optional<std::string> path = fsevents::to_root_spelling(watch.forms, reported);
    const bool exists = path && platform::try_lstat(*path).has_value();
    const fsevents::EventMeaning meaning =
        fsevents::read_event(flags, exists, fsevents::covers_root(watch.forms, reported));
    if (meaning.events_lost) {
      watch.handler->on_events_lost(1);
      return;
    }
    if (meaning.root_gone) {
      if (!watch.lost) watch.handler->on_watch_lost(watch.forms.spelling);
      watch.lost = true;
      return;
    }
    if (watch.lost || meaning.kinds.empty()) return;
    if (!path) {
      // A change the watch cannot place below its root is a change it would miss.
      watch.handler->on_events_lost(1);
      return;
    }
    for (const FileSystemEvent::Kind kind : meaning.kinds) {
      FileSystemEvent event;
      event.kind = kind;
      event.is_directory = meaning.is_directory;
      if (kind == FileSystemEvent::Kind::Moved)
        event.dest_path = *path;
      else
        event.src_path = *path;
      watch.handler->dispatch(event);
    }
  }

  double latency_;
  std::vector<std::unique_ptr<Watch>> watches_;  // fixed once started
  dispatch_queue_t queue_ = nullptr;
  std::atomic<bool> alive_{false};
  std::atomic<bool> stop_requested_{false};
  std::mutex control_mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;  // guarded by control_mutex_
};

}  // namespace

std::unique_ptr<Observer> create_native_observer(double timeout_seconds) {
  return std::make_unique<FsEventsObserver>(timeout_seconds);
}

}  // namespace pellor_tessel::watch
