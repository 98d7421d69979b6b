// The native change observer of each platform (inotify on Linux, FSEvents on macOS,
// ReadDirectoryChangesW on Windows), behind the watch's observer interface. The build picks one
// implementation.
#pragma once

#include <memory>

#include "pellor_tessel/watch/observers.hpp"
#include "pellor_tessel/watch/windows_change_mask.hpp"  // the filter the Windows backend passes on

namespace pellor_tessel::watch {

// Whether the native backend filters notifications with the Windows change mask.
bool native_watch_uses_change_mask();
// Creates the native observer, not yet started. Throws (OsError, WatchError) where the
// platform offers none or the facility cannot be opened.
std::unique_ptr<Observer> create_native_observer(double timeout_seconds);

}  // namespace pellor_tessel::watch
