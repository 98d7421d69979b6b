// Operations relative to an open directory handle on Windows. The native open takes a
// directory handle as the root of a name (OBJECT_ATTRIBUTES.RootDirectory), which is what the
// POSIX *at calls do: whatever happens to the directory's path meanwhile, the name is looked
// up in the directory the caller holds. Every open asks for the reparse point itself, never
// its target, and refuses it.
#include <windows.h>
// Headers that need windows.h before them.
#include <winternl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/platform/windows/win32.hpp"
#include "pellor_tessel/platform/windows/win32_files.hpp"

namespace pellor_tessel::platform {

using namespace win32;

namespace win32 {

HANDLE open_relative(HANDLE directory, const std::string& name, ACCESS_MASK access,
                     ULONG disposition, ULONG options, DWORD* error, ULONG attributes,
                     void* security_descriptor) {
  std::wstring wide;
  // One component: no separators, and "." or ".." would leave the held directory.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("\\/") != std::string::npos || !wide_from_utf8(name, wide) ||
      wide.size() * sizeof(wchar_t) > 0xfffe) {
    *error = ERROR_INVALID_NAME;
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING object_name;
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &object_name, OBJ_CASE_INSENSITIVE, directory,
                             security_descriptor);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status = ::NtCreateFile(
      &handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes, SHARE_ALL, disposition,
      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) {
    *error = ::RtlNtStatusToDosError(status);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

}  // namespace win32

namespace {

// Opens a name in the held directory and refuses it when it is a reparse point (ELOOP); the
// errno in *err and an invalid descriptor on failure.
UniqueFd open_at_checked(int dir_fd, const std::string& name, ACCESS_MASK access, ULONG options,
                         int* err) {
  DWORD error = 0;
  const HANDLE handle = open_relative(handle_of(dir_fd), name, access, FILE_OPEN, options, &error);
  if (handle == INVALID_HANDLE_VALUE) {
    *err = errno_from_win32(error);
    return UniqueFd();
  }
  UniqueFd owned = own(handle);
  const DWORD attributes = attributes_of_handle(handle);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *err = errno_from_win32(::GetLastError());
    return UniqueFd();
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    *err = ELOOP;
    return UniqueFd();
  }
  if ((options & FILE_DIRECTORY_FILE) && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *err = ENOTDIR;
    return UniqueFd();
  }
  return owned;
}

}  // namespace

std::optional<FileStatus> try_lstat_at(int dir_fd, const char* name, int* err) {
  DWORD error = 0;
  const HANDLE handle =
      open_relative(handle_of(dir_fd), name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, &error);
  if (handle == INVALID_HANDLE_VALUE) {
    if (err) *err = errno_from_win32(error);
    return std::nullopt;
  }
  UniqueFd owned = own(handle);
  try {
    return status_of_handle(handle, name);
  } catch (const OsError& e) {
    if (err) *err = e.err();
    return std::nullopt;
  }
}

UniqueFd try_open_read_nofollow_at(int dir_fd, const char* name, int* err) {
  int local = 0;
  UniqueFd fd = open_at_checked(dir_fd, name, GENERIC_READ, FILE_SEQUENTIAL_ONLY, &local);
  if (!fd.valid() && err) *err = local;
  return fd;
}

UniqueFd open_read_at_nofollow(int dir_fd, const std::string& name,
                               const std::string& path_for_errors) {
  int err = 0;
  UniqueFd fd = open_at_checked(dir_fd, name, GENERIC_READ, FILE_SEQUENTIAL_ONLY, &err);
  if (!fd.valid()) throw OsError(err, path_for_errors);
  return fd;
}

std::size_t path_bytes_limit() {
  // Long paths go to the API under the "\\?\" prefix, which takes 32,767 UTF-16 units; a path
  // of fewer bytes has fewer units.
  return 32767;
}

bool on_generated_file_system(int) {
  // Windows keeps its kernel interfaces out of the file namespace.
  return false;
}

UniqueFd open_directory(const std::string& path) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT every link on the way, the last included, is followed.
  const HANDLE handle =
      open_path(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error(path);
  UniqueFd dir = own(handle);
  const DWORD attributes = attributes_of_handle(handle);
  if (attributes == INVALID_FILE_ATTRIBUTES) throw_last_error(path);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) throw OsError(ENOTDIR, path);
  return dir;
}

UniqueFd open_directory_at(int dir_fd, const std::string& name,
                           const std::string& path_for_errors) {
  int err = 0;
  UniqueFd dir =
      open_at_checked(dir_fd, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                      FILE_DIRECTORY_FILE, &err);
  if (dir.valid()) return dir;
  // A link to a file is "not a directory" to a directory open; it is a link all the same.
  if (err == ENOTDIR) {
    const auto st = try_lstat_at(dir_fd, name.c_str());
    if (st && st->is_link()) err = ELOOP;
  }
  throw OsError(err, path_for_errors);
}

UniqueFd create_exclusive_at(int dir_fd, const std::string& name, uint32_t mode,
                             const std::string& path_for_errors) {
  SecurityFor security(mode);
  DWORD error = 0;
  const HANDLE handle = open_relative(
      handle_of(dir_fd), name, CREATED_FILE_ACCESS, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &error,
      FILE_ATTRIBUTE_NORMAL, security.get() ? security.get()->lpSecurityDescriptor : nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw win32_error(error, path_for_errors);
  return own(handle);
}

void link_at(int dir_fd, const std::string& existing_name, const std::string& new_name,
             const std::string& path_for_errors) {
  int err = 0;
  const UniqueFd existing =
      open_at_checked(dir_fd, existing_name, FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE, &err);
  if (!existing.valid()) throw OsError(err, path_for_errors);
  std::wstring wide;
  if (new_name.empty() || new_name == "." || new_name == ".." ||
      new_name.find_first_of("\\/") != std::string::npos || !wide_from_utf8(new_name, wide))
    throw OsError(EINVAL, path_for_errors);
  // The new name is looked up in the same held directory, and an existing name stays.
  std::vector<unsigned char> buffer(sizeof(FILE_LINK_INFORMATION) + wide.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_LINK_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = handle_of(dir_fd);
  info->FileNameLength = static_cast<ULONG>(wide.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, wide.data(), info->FileNameLength);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtSetInformationFile(
      handle_of(existing.get()), &io, info, static_cast<ULONG>(buffer.size()), FileLinkInformation);
  if (status < 0) throw win32_error(::RtlNtStatusToDosError(status), path_for_errors);
}

UniqueFd try_create_unnamed_at(int, uint32_t, const std::string&) {
  // Windows has no file without a name that could be named later: restores use a named
  // temporary.
  return UniqueFd();
}

void link_unnamed_at(int, int, const std::string&, const std::string& path_for_errors) {
  throw OsError(EOPNOTSUPP, path_for_errors);
}

void unlink_at(int dir_fd, const std::string& name, const std::string& path_for_errors) {
  DWORD error = 0;
  const HANDLE handle =
      open_relative(handle_of(dir_fd), name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                    FILE_OPEN, FILE_NON_DIRECTORY_FILE, &error);
  if (handle == INVALID_HANDLE_VALUE) {
    // A directory is not for unlink, as on POSIX systems.
    const auto st = try_lstat_at(dir_fd, name.c_str());
    throw OsError(st && st->is_directory() && !st->is_link() ? EISDIR : errno_from_win32(error),
                  path_for_errors);
  }
  const UniqueFd owned = own(handle);
  if (delete_by_handle(handle)) return;
  DWORD err = ::GetLastError();
  // Removing a name is a matter of its directory, not of the file's read-only flag.
  if (err == ERROR_ACCESS_DENIED && set_read_only(handle, false)) {
    if (delete_by_handle(handle)) return;
    err = ::GetLastError();
    set_read_only(handle, true);
  }
  throw_win32(err, path_for_errors);
}

bool make_directory_at(int dir_fd, const std::string& name, uint32_t mode,
                       const std::string& path_for_errors) {
  SecurityFor security(mode);
  DWORD error = 0;
  const HANDLE handle =
      open_relative(handle_of(dir_fd), name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                    FILE_CREATE, FILE_DIRECTORY_FILE, &error, FILE_ATTRIBUTE_NORMAL,
                    security.get() ? security.get()->lpSecurityDescriptor : nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    own(handle);
    return true;
  }
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  throw win32_error(error, path_for_errors);
}

namespace {

// Renames the name (a file or, with FILE_DIRECTORY_FILE, a directory; never a reparse point)
// to another name in the same held directory.
void rename_relative(int dir_fd, const std::string& from_name, const std::string& to_name,
                     ULONG options, bool replace, const std::string& path_for_errors) {
  int err = 0;
  const UniqueFd from =
      open_at_checked(dir_fd, from_name, DELETE | FILE_READ_ATTRIBUTES, options, &err);
  if (!from.valid()) throw OsError(err, path_for_errors);
  std::wstring wide;
  if (to_name.empty() || to_name == "." || to_name == ".." ||
      to_name.find_first_of("\\/") != std::string::npos || !wide_from_utf8(to_name, wide))
    throw OsError(EINVAL, path_for_errors);
  // The new name is looked up in the same held directory and replaced atomically.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) +
                                    wide.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = handle_of(dir_fd);
  info->FileNameLength = static_cast<ULONG>(wide.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, wide.data(), info->FileNameLength);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtSetInformationFile(
      handle_of(from.get()), &io, info, static_cast<ULONG>(buffer.size()), FileRenameInformation);
  if (status < 0) throw win32_error(::RtlNtStatusToDosError(status), path_for_errors);
}

}  // namespace

void rename_at(int dir_fd, const std::string& from_name, const std::string& to_name,
               const std::string& path_for_errors) {
  rename_relative(dir_fd, from_name, to_name, FILE_NON_DIRECTORY_FILE, true, path_for_errors);
}

void rename_directory_at(int dir_fd, const std::string& from_name, const std::string& to_name,
                         const std::string& path_for_errors) {
  rename_relative(dir_fd, from_name, to_name, FILE_DIRECTORY_FILE, false, path_for_errors);
}

void remove_directory_at(int dir_fd, const std::string& name, const std::string& path_for_errors) {
  DWORD error = 0;
  // The reparse point itself is opened, so a link goes as a name and its target stays.
  const HANDLE handle = open_relative(handle_of(dir_fd), name, DELETE | FILE_READ_ATTRIBUTES,
                                      FILE_OPEN, FILE_DIRECTORY_FILE, &error);
  if (handle == INVALID_HANDLE_VALUE) throw win32_error(error, path_for_errors);
  const UniqueFd owned = own(handle);
  if (!delete_by_handle(handle)) throw_win32(::GetLastError(), path_for_errors);
}

UniqueFd open_append_create_at(int dir_fd, const std::string& name, uint32_t mode,
                               const std::string& path_for_errors) {
  SecurityFor security(mode);
  DWORD error = 0;
  // Append data without write data, as open_append_create.
  const HANDLE handle = open_relative(
      handle_of(dir_fd), name,
      FILE_GENERIC_READ | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
      FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, &error, FILE_ATTRIBUTE_NORMAL,
      security.get() ? security.get()->lpSecurityDescriptor : nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw win32_error(error, path_for_errors);
  UniqueFd owned = own(handle);
  const DWORD attributes = attributes_of_handle(handle);
  if (attributes == INVALID_FILE_ATTRIBUTES) throw_win32(::GetLastError(), path_for_errors);
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) throw OsError(ELOOP, path_for_errors);
  return owned;
}

bool try_chmod_fd(int fd, uint32_t mode) {
  const HANDLE handle = handle_of(fd);
  return set_read_only(handle, (mode & 0200) == 0) && apply_mode_security(handle, {}, mode);
}

void set_fd_times_ns(int fd, int64_t atime_ns, int64_t mtime_ns,
                     const std::string& path_for_errors) {
  set_handle_times(handle_of(fd), atime_ns, mtime_ns, path_for_errors);
}

}  // namespace pellor_tessel::platform
