// Observer backends: the interface the watch loop drives, the native and polling factories,
// the polling observer itself, and the narrowing of the Windows notification filter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pellor_tessel/watch/event_queue.hpp"

namespace pellor_tessel::watch {

// A file-system change observer. schedule/start/stop/join/is_alive are called on the loop's
// thread only; events are delivered to the handler on the observer's own threads.
class Observer {
 public:
  virtual ~Observer() = default;
  // Reports changes anywhere below directory to handler; throws when it cannot be watched.
  virtual void schedule(FileSystemEventHandler& handler, const std::string& directory,
                        bool recursive) = 0;
  // Starts the observer's threads.
  virtual void start() = 0;
  // Asks the threads to end; safe while events are being delivered.
  virtual void stop() = 0;
  // Waits at most timeout seconds (forever when absent) for the threads to end.
  virtual void join(std::optional<double> timeout_seconds) = 0;
  // True while events are still delivered.
  virtual bool is_alive() const = 0;
};

// Builds a new, not yet started observer; the argument is WatchConfig.poll_seconds.
using ObserverFactory = std::function<std::unique_ptr<Observer>(double timeout_seconds)>;

// The platform's native observer (inotify on Linux); narrows the Windows filter first.
std::unique_ptr<Observer> _native_observer(double timeout_seconds);
// The polling observer comparing listings every timeout_seconds; works everywhere.
std::unique_ptr<Observer> _polling_observer(double timeout_seconds);

// Windows ReadDirectoryChangesW notification bits.
inline constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x008;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_CREATION = 0x040;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_SECURITY = 0x100;
// The filter the native Windows backend starts from: every change kind.
inline constexpr uint32_t DEFAULT_WINDOWS_CHANGE_FILTER =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
    FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
    FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;

// The filter without last-access notifications; throws WatchError "Windows native watch
// notification mask is invalid" when nothing is left.
uint32_t narrow_windows_change_mask(uint32_t filter);
// Narrows filter in place when is_windows; the step is idempotent. Throws WatchError.
void configure_change_mask(bool is_windows, uint32_t& filter);
// Narrows the process-wide filter used by every native observer created afterwards; does
// nothing off Windows. Throws WatchError. Loop thread only.
void _configure_windows_native_change_mask();
// The process-wide filter the Windows backend passes to ReadDirectoryChangesW.
uint32_t windows_native_change_mask();

}  // namespace pellor_tessel::watch
