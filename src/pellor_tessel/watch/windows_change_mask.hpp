// The notification filter of the native Windows backend. The bits are plain numbers here, so
// that narrowing the filter is ordinary code tested on every platform; the names leave out
// the FILE_NOTIFY_ prefix so they never meet the macros of the Windows headers.
#pragma once

#include <cstdint>

namespace pellor_tessel::watch {

inline constexpr uint32_t CHANGE_FILE_NAME = 0x001;
inline constexpr uint32_t CHANGE_DIR_NAME = 0x002;
inline constexpr uint32_t CHANGE_ATTRIBUTES = 0x004;
inline constexpr uint32_t CHANGE_SIZE = 0x008;
inline constexpr uint32_t CHANGE_LAST_WRITE = 0x010;
inline constexpr uint32_t CHANGE_LAST_ACCESS = 0x020;
inline constexpr uint32_t CHANGE_CREATION = 0x040;
inline constexpr uint32_t CHANGE_SECURITY = 0x100;
// The filter the native Windows backend starts from: every change kind.
inline constexpr uint32_t DEFAULT_WINDOWS_CHANGE_FILTER =
    CHANGE_FILE_NAME | CHANGE_DIR_NAME | CHANGE_ATTRIBUTES | CHANGE_SIZE | CHANGE_LAST_WRITE |
    CHANGE_LAST_ACCESS | CHANGE_CREATION | CHANGE_SECURITY;

// The filter without last-access notifications, which every read of the scans would set off;
// throws WatchError "Windows native watch notification mask is invalid" when nothing is left.
uint32_t narrow_windows_change_mask(uint32_t filter);
// Narrows filter in place when is_windows; running it again changes nothing. Throws WatchError.
void configure_change_mask(bool is_windows, uint32_t& filter);
// Narrows the process-wide filter used by every native observer created afterwards; does
// nothing off Windows. Throws WatchError. Loop thread only.
void configure_windows_native_change_mask();
// The process-wide filter the Windows backend passes to ReadDirectoryChangesW. Thread-safe.
uint32_t windows_native_change_mask();

}  // namespace pellor_tessel::watch
