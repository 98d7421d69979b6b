// The native Windows backend is not built yet: creating it fails, so "auto" falls back to
// polling with the reason and "native" refuses to start.
#include <memory>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/watch/native_observer.hpp"

namespace pellor_tessel::watch {

bool native_watch_uses_change_mask() {
  return true;
}

std::unique_ptr<Observer> create_native_observer(double) {
  (void)windows_native_change_mask();
  throw WatchError("native change notification is not available in this build");
}

}  // namespace pellor_tessel::watch
