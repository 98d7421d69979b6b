// File helpers the Windows sources of the platform layer share (see win32.hpp for the
// descriptor convention).
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/platform/windows/win32.hpp"

namespace pellor_tessel::platform::win32 {

// Every handle shares everything: the program never keeps others from reading, writing,
// renaming or removing a file it has open.
inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a newly created file's handle may do: write it, read its status, set its times,
// attributes and access list (the owner always may).
inline constexpr DWORD CREATED_FILE_ACCESS =
    GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC;

HANDLE open_path(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                 SECURITY_ATTRIBUTES* security = nullptr);
// Status of an open handle; a pipe or console is FileKind::Other.
FileStatus status_of_handle(HANDLE handle, const std::string& path_for_errors);
// The attributes of an open handle, INVALID_FILE_ATTRIBUTES when unreadable.
DWORD attributes_of_handle(HANDLE handle);
// Owns a handle opened on a link's own object and refuses it when it is a reparse point
// (ELOOP) or, when a directory was asked for, not a directory (ENOTDIR).
UniqueFd checked_nofollow(HANDLE handle, const std::string& path, bool want_directory);
// Status by path, following a final reparse point or not; nothing with the Win32 error.
std::optional<FileStatus> query_status(const std::string& path, bool follow, DWORD* error);

struct DirectoryEntry {
  std::string name;
  DWORD attributes = 0;
  uint64_t file_id = 0;
  int64_t size = 0;
  int64_t last_write = 0;  // FILETIME
  int64_t creation = 0;    // FILETIME
  int64_t change = 0;      // FILETIME
};
// Every entry of the directory open at handle ("." and ".." left out), from the start.
std::vector<DirectoryEntry> read_directory(HANDLE directory, const std::string& path_for_errors);
// The volume serial number of the file system the handle is on (0 when unknown).
uint64_t volume_serial(HANDLE handle);

// POSIX modes without group and other bits are owner-only access lists on Windows.
bool owner_only_mode(uint32_t mode);
// Security attributes for creating an object with the given mode: owner-only or inherited.
class SecurityFor {
 public:
  explicit SecurityFor(uint32_t mode);
  SECURITY_ATTRIBUTES* get() { return pointer_; }

 private:
  SECURITY_ATTRIBUTES attributes_{};
  SECURITY_ATTRIBUTES* pointer_ = nullptr;
};
// Gives an existing object (by handle, or by path when handle is null) the access list of
// the mode. Reports success.
bool apply_mode_security(HANDLE handle, const std::string& path, uint32_t mode);
// Sets or clears the read-only attribute of a file (directories are left alone).
bool set_read_only(HANDLE handle, bool read_only);
// Marks the file open at handle for removal once its handles are closed.
bool delete_by_handle(HANDLE handle);
void set_handle_times(HANDLE handle, int64_t atime_ns, int64_t mtime_ns,
                      const std::string& path_for_errors);

// Opens name, one component, in the directory open at directory through the native open
// (NtCreateFile: disposition and options are its FILE_* values); INVALID_HANDLE_VALUE with
// the Win32 error in *error on failure. Never follows a reparse point; a created file gets the
// security descriptor when one is given.
HANDLE open_relative(HANDLE directory, const std::string& name, ACCESS_MASK access,
                     ULONG disposition, ULONG options, DWORD* error,
                     ULONG attributes = FILE_ATTRIBUTE_NORMAL, void* security_descriptor = nullptr);

// Path text without the core's path forms (which sit above this layer).
std::string join_native(const std::string& directory, const std::string& name);
// Length of the root: "C:\", "\\server\share\", "\\?\C:\", "\" or 0.
std::size_t root_end(const std::string& path);
// The path without its last component; the root stays.
std::string parent_directory(const std::string& path);

}  // namespace pellor_tessel::platform::win32
