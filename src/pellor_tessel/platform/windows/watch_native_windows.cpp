// The native Windows backend is not built yet: creating it fails, so "auto" falls back to
// polling with the reason and "native" refuses to start.
#include <memory>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/platform/watch_native.hpp"

namespace pellor_tessel::platform {

bool native_watch_uses_change_mask() {
  return true;
}

std::unique_ptr<watch::Observer> create_native_observer(double) {
  (void)watch::windows_native_change_mask();
  throw WatchError("native change notification is not available in this build");
}

void block_interrupts_in_this_thread() noexcept {}

}  // namespace pellor_tessel::platform
