// Systems without a native backend in this build: creating one fails, so "auto" falls back to
// polling with the reason and "native" refuses to start.
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/watch/native_observer.hpp"

namespace pellor_tessel::watch {

bool native_watch_uses_change_mask() {
  return false;
}

std::unique_ptr<Observer> create_native_observer(double) {
  throw WatchError("native change notification is not available on this platform");
}

}  // namespace pellor_tessel::watch
