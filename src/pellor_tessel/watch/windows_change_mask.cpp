#include "pellor_tessel/watch/windows_change_mask.hpp"

#include <atomic>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/watch/native_observer.hpp"

namespace pellor_tessel::watch {
namespace {

std::atomic<uint32_t> g_windows_change_mask{DEFAULT_WINDOWS_CHANGE_FILTER};

}  // namespace

uint32_t narrow_windows_change_mask(uint32_t filter) {
  const uint32_t narrowed = filter & ~CHANGE_LAST_ACCESS;
  // The filter is a DWORD; a value with the sign bit set reads as negative where it is kept
  // in a signed integer, and such a filter is refused like an empty one.
  if (static_cast<int32_t>(narrowed) <= 0)
    throw WatchError("Windows native watch notification mask is invalid");
  return narrowed;
}

void configure_change_mask(bool is_windows, uint32_t& filter) {
  if (!is_windows) return;
  filter = narrow_windows_change_mask(filter);
}

void configure_windows_native_change_mask() {
  uint32_t filter = g_windows_change_mask.load();
  configure_change_mask(native_watch_uses_change_mask(), filter);
  g_windows_change_mask.store(filter);
}

uint32_t windows_native_change_mask() {
  return g_windows_change_mask.load();
}

}  // namespace pellor_tessel::watch
