// What the Windows sources of the platform layer share: text conversion between the
// program's UTF-8 and the API's UTF-16, the API form of a path, handles kept in the portable
// descriptor type, and Win32 errors turned into OsError.
//
// Descriptors. The platform's "fd" is the HANDLE value itself, not a C runtime descriptor
// over it: the scanner and the watch hold many files open at once, and every operation here
// wants the handle anyway. Windows keeps handle values within 32 bits (so 32- and 64-bit
// processes can share them), which the int holds exactly; INVALID_HANDLE_VALUE is -1, the
// invalid descriptor.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::platform::win32 {

inline HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}
inline int fd_of(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}
// Takes ownership of a handle from the API (INVALID_HANDLE_VALUE and NULL give an invalid fd).
inline UniqueFd own(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return UniqueFd();
  return UniqueFd(fd_of(handle));
}

// UTF-8 to UTF-16. Encoded surrogates (the generalised UTF-8 that utf8_from_wide writes for
// unpaired ones) come back as they were, so every name Windows gives can be used again.
// Nothing when the bytes are not such text.
bool wide_from_utf8(std::string_view text, std::wstring& out);
// The same, throwing OsError (EILSEQ, naming the text) for bytes that are not such text.
std::wstring wide_or_throw(const std::string& text);
// UTF-16 to UTF-8; an unpaired surrogate is encoded as its own three bytes.
std::string utf8_from_wide(std::wstring_view text);
// The UTF-16 form of a path for the API: separators turned into "\" and, when it is long,
// made absolute under the "\\?\" prefix. Throws OsError (EILSEQ) for bytes that are not text.
std::wstring api_path(const std::string& path);
// Removes the "\\?\" (or "\\?\UNC\") prefix that the system puts on paths it returns.
std::wstring strip_long_prefix(std::wstring path);

// The errno value that stands for a Win32 error where callers compare.
int errno_from_win32(DWORD error);
// errno_from_win32 for a call on path, with ENOTDIR where a component on the way is not a
// directory: Windows reports only that the path was not found, POSIX systems say why.
int errno_for_path(DWORD error, const std::string& path);
// The system's description of a Win32 error, without a closing period or line break.
std::string describe_win32(DWORD error);
// OsError for a Win32 error and one or two paths.
OsError win32_error(DWORD error, const std::string& path, const std::string& path2 = {});
[[noreturn]] void throw_win32(DWORD error, const std::string& path);
[[noreturn]] void throw_last_error(const std::string& path);

// FILETIME (100 ns since 1601) and nanoseconds since 1970, both ways; out-of-range values
// saturate.
int64_t ns_from_filetime(int64_t filetime);
int64_t filetime_from_ns(int64_t ns);

// Status from the facts every listing and handle query gives.
FileStatus status_from(DWORD attributes, uint64_t volume, uint64_t file_id, int64_t size,
                       int64_t last_write_filetime, bool disk_file);

}  // namespace pellor_tessel::platform::win32
