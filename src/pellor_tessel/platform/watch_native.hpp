// The native change observer of each platform (inotify on Linux, ReadDirectoryChangesW on
// Windows), behind the watch's observer interface.
#pragma once

#include <memory>

#include "pellor_tessel/watch/observers.hpp"

namespace pellor_tessel::platform {

// Whether the native backend filters notifications with the Windows change mask.
bool native_watch_uses_change_mask();
// Creates the native observer, not yet started. Throws (OsError, WatchError) where the
// platform offers none or the facility cannot be opened.
std::unique_ptr<watch::Observer> create_native_observer(double timeout_seconds);
// Keeps Ctrl-C and termination signals away from the calling (observer) thread, so they
// reach the main thread and interrupt its waits.
void block_interrupts_in_this_thread() noexcept;

}  // namespace pellor_tessel::platform
