// Observer backends: the interface the watch loop drives and the native and polling
// factories.
#pragma once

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
  // Asks the threads to end after delivering the changes made before the call that they have
  // not reported yet (a last listing, the events the kernel still holds), for a run that ends
  // and scans what changed. By default the same as stop.
  virtual void stop_after_last_look() { stop(); }
  // Waits at most timeout seconds (forever when absent) for the threads to end.
  virtual void join(std::optional<double> timeout_seconds) = 0;
  // True while events are still delivered.
  virtual bool is_alive() const = 0;
};

// Builds a new, not yet started observer; the argument is WatchConfig.poll_seconds.
using ObserverFactory = std::function<std::unique_ptr<Observer>(double timeout_seconds)>;

// The platform's native observer (inotify on Linux, FSEvents on macOS); on Windows it narrows the
// notification filter first (windows_change_mask.hpp).
std::unique_ptr<Observer> native_observer(double timeout_seconds);
// The polling observer comparing listings every timeout_seconds; works everywhere.
std::unique_ptr<Observer> polling_observer(double timeout_seconds);

}  // namespace pellor_tessel::watch
