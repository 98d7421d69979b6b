// Files on Windows: status by handle (volume serial and file index as the identity), opens
// that never follow a reparse point, listings through the open directory handle, exclusive
// creation, replace-renames, hard links that never replace, and the one-byte lock.
#include <windows.h>
// Headers that need windows.h before them.
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/platform/windows/win32.hpp"
#include "pellor_tessel/platform/windows/win32_files.hpp"

namespace pellor_tessel::platform {

using win32::api_path;
using win32::handle_of;
using win32::own;
using win32::throw_last_error;
using win32::throw_win32;

namespace win32 {

// Returns a raw handle that the caller must pass to own() or checked_nofollow, or
// INVALID_HANDLE_VALUE with the reason left in GetLastError.
HANDLE open_path(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                 SECURITY_ATTRIBUTES* security) {
  return ::CreateFileW(api_path(path).c_str(), access, SHARE_ALL, security, disposition, flags,
                       nullptr);
}

FileStatus status_of_handle(HANDLE handle, const std::string& path_for_errors) {
  const DWORD type = ::GetFileType(handle);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_UNKNOWN) {
    FileStatus other;
    other.kind = FileKind::Other;
    return other;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) throw_last_error(path_for_errors);
  const int64_t size = (int64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  const int64_t mtime =
      (int64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  const uint64_t id = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  FileStatus status =
      status_from(info.dwFileAttributes, info.dwVolumeSerialNumber, id, size, mtime, true);
  // The change time is only in the basic information; without it the status carries none.
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
      basic.ChangeTime.QuadPart != 0)
    status.ctime_ns = ns_from_filetime(basic.ChangeTime.QuadPart);
  return status;
}

// INVALID_FILE_ATTRIBUTES means the query failed; the reason is still in GetLastError for the
// caller.
DWORD attributes_of_handle(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
    return INVALID_FILE_ATTRIBUTES;
  return tag.FileAttributes;
}

// Takes ownership before the first check, so each throw below also closes the handle. The checks
// look at the opened object and not at the path again, so a name swapped after the open cannot
// change the answer.
UniqueFd checked_nofollow(HANDLE handle, const std::string& path, bool want_directory) {
  UniqueFd owned = own(handle);
  const DWORD attributes = attributes_of_handle(handle);
  if (attributes == INVALID_FILE_ATTRIBUTES) throw_last_error(path);
  // The handle is on the link itself: refuse it as O_NOFOLLOW does.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) throw OsError(ELOOP, path);
  if (want_directory && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) throw OsError(ENOTDIR, path);
  return owned;
}

// An open that fails gives an empty result and sets *error, while a handle that opens but cannot
// be queried throws from status_of_handle. Callers that must not throw have to handle both.
// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open directories.
std::optional<FileStatus> query_status(const std::string& path, bool follow, DWORD* error) {
  const HANDLE handle =
      open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT));
  if (handle != INVALID_HANDLE_VALUE) {
    UniqueFd owned = own(handle);
    return status_of_handle(handle, path);
  }
  // Read before the fallback below, whose own calls may replace it; the caller gets the reason the
  // open failed.
  const DWORD err = ::GetLastError();
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) {
    // Files the system holds without sharing (paging files) still have attributes; only the
    // identity is unknown.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (::GetFileAttributesExW(api_path(path).c_str(), GetFileExInfoStandard, &data)) {
      const int64_t size = (int64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      const int64_t mtime =
          (int64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
      // Volume and index are passed as 0, so this status cannot tell two such files apart.
      return status_from(data.dwFileAttributes, 0, 0, size, mtime, true);
    }
  }
  if (error) *error = err;
  return std::nullopt;
}

std::vector<DirectoryEntry> read_directory(HANDLE directory, const std::string& path_for_errors) {
  std::vector<DirectoryEntry> entries;
  // 64 KiB per call: enough for hundreds of names, and a size every file system accepts.
  std::vector<unsigned char> buffer(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (true) {
    if (!::GetFileInformationByHandleEx(directory, kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size()))) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      throw_win32(err, path_for_errors);
    }
    kind = FileIdBothDirectoryInfo;
    std::size_t offset = 0;
    while (true) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        DirectoryEntry entry;
        entry.name = utf8_from_wide(name);
        entry.attributes = info->FileAttributes;
        entry.file_id = static_cast<uint64_t>(info->FileId.QuadPart);
        entry.size = info->EndOfFile.QuadPart;
        entry.last_write = info->LastWriteTime.QuadPart;
        entry.creation = info->CreationTime.QuadPart;
        entry.change = info->ChangeTime.QuadPart;
        entries.push_back(std::move(entry));
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
  return entries;
}

// Returns 0 when the volume cannot be read, so a caller cannot take 0 for a real serial number.
uint64_t volume_serial(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return 0;
  return info.dwVolumeSerialNumber;
}

namespace {

// The security descriptor of owner-only files and directories (POSIX modes without group
// or other bits): a protected list that grants the current user everything and nobody else
// anything, inherited by what a directory holds. Built once; nothing when the account's
// identity cannot be read, and then the object inherits its directory's access list.
class OwnerOnly {
 public:
  // The first call builds the instance, and C++ makes other threads wait until it is done. The
  // result may be null, and callers must not free it.
  static SECURITY_DESCRIPTOR* descriptor() {
    static OwnerOnly instance;
    return instance.descriptor_;
  }

 private:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    // The call without a buffer fails on purpose and reports the size needed. If it reports none,
    // size stays 0 and have_user below becomes false.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    const bool have_user =
        size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    if (!have_user) return;
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
      return;
    // In this notation P shuts out entries inherited from the parent, OICI passes the entry on to
    // files and directories below, and FA grants full file access.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR built = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                               &built, nullptr))
      descriptor_ = static_cast<SECURITY_DESCRIPTOR*>(built);
  }
  SECURITY_DESCRIPTOR* descriptor_ = nullptr;  // kept for the life of the process
};

}  // namespace

// Tests the group and other bits: 0600 & 077 is 0, so it is owner-only, while 0644 & 077 leaves
// 044 and is not. 0400 and 0700 count as owner-only too.
bool owner_only_mode(uint32_t mode) {
  return (mode & 077) == 0;
}

// pointer_ is set when the mode is owner-only and a descriptor could be built. It points into this
// object, so the object must outlive the create call that receives it.
SecurityFor::SecurityFor(uint32_t mode) {
  if (!owner_only_mode(mode)) return;
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = OwnerOnly::descriptor();
  attributes_.bInheritHandle = FALSE;
  if (attributes_.lpSecurityDescriptor) pointer_ = &attributes_;
}

// Works on the handle when there is one and falls back to the path when it is null. For an
// owner-only mode without a descriptor it returns false and leaves the object as it was.
bool apply_mode_security(HANDLE handle, const std::string& path, uint32_t mode) {
  // Owner-only: the protected list above. Otherwise the object's own entries go and it
  // takes its directory's inherited ones, as a new file would.
  PACL dacl = nullptr;
  // A list with no entries grants nothing by itself. It is the UNPROTECTED flag below that makes
  // the system add the directory's inherited entries; without the flag the object would be closed
  // to everybody.
  ACL empty;
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  if (owner_only_mode(mode)) {
    SECURITY_DESCRIPTOR* sd = OwnerOnly::descriptor();
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (!sd || !::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present)
      return false;
    // Protection against inheritance is asked for here because just the list is passed on, not the
    // descriptor that carries the P flag.
    what |= PROTECTED_DACL_SECURITY_INFORMATION;
  } else {
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return false;
    dacl = &empty;
    what |= UNPROTECTED_DACL_SECURITY_INFORMATION;
  }
  DWORD result;
  if (handle) {
    result = ::SetSecurityInfo(handle, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  } else {
    // SetNamedSecurityInfoW takes a writable string, hence the local copy.
    std::wstring wide = api_path(path);
    result =
        ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  }
  return result == ERROR_SUCCESS;
}

bool set_read_only(HANDLE handle, bool read_only) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return false;
  if (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return true;  // means something else
  DWORD attributes = basic.FileAttributes;
  if (read_only)
    attributes |= FILE_ATTRIBUTE_READONLY;
  else
    attributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
  // Nothing to change, so the write and the access right it needs are spared.
  if (attributes == basic.FileAttributes) return true;
  FILE_BASIC_INFO change{};  // zero times and attributes leave those unchanged
  // A file whose one attribute was read-only ends up with 0 here, which the call would read as
  // "leave unchanged", and the flag would stay. FILE_ATTRIBUTE_NORMAL states that no attribute is
  // set.
  change.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(handle, FileBasicInfo, &change, sizeof change) != 0;
}

// Marks the file for deletion; the name goes away when the handles to it are closed. The handle
// must have been opened with DELETE access.
bool delete_by_handle(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

}  // namespace win32

using namespace win32;

void UniqueFd::reset() {
  if (fd_ >= 0) ::CloseHandle(handle_of(fd_));
  // Makes a second reset do nothing; closing the same number twice could hit a handle opened in
  // between.
  fd_ = -1;
}

FileStatus lstat(const std::string& path) {
  DWORD error = 0;
  if (auto st = query_status(path, false, &error)) return *st;
  throw_win32(error, path);
}

FileStatus stat(const std::string& path) {
  DWORD error = 0;
  if (auto st = query_status(path, true, &error)) return *st;
  throw_win32(error, path);
}

FileStatus fstat(int fd, const std::string& path_for_errors) {
  return status_of_handle(handle_of(fd), path_for_errors);
}

// Failures arrive in two ways: as a Win32 code, which errno_for_path translates, or as an OsError
// from the path conversion or the handle query, which already holds an errno. err may be null, and
// is not written on success.
std::optional<FileStatus> try_lstat(const std::string& path, int* err) {
  DWORD error = 0;
  try {
    if (auto st = query_status(path, false, &error)) return st;
  } catch (const OsError& e) {
    if (err) *err = e.err();
    return std::nullopt;
  }
  if (err) *err = errno_for_path(error, path);
  return std::nullopt;
}

// Looks at the name itself, so a link whose target is gone still exists. A path that cannot be
// converted or queried counts as absent.
bool lexists(const std::string& path) {
  try {
    return ::GetFileAttributesW(api_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  } catch (const OsError&) {
    return false;
  }
}

// Opens the link rather than its target, then lets checked_nofollow refuse it. That covers the
// last part of the path; links in earlier parts are followed. A directory passes, since none is
// demanded or refused.
UniqueFd open_read_nofollow(const std::string& path) {
  const HANDLE handle = open_path(
      path, GENERIC_READ, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error(path);
  return checked_nofollow(handle, path, false);
}

UniqueFd open_read(const std::string& path) {
  const HANDLE handle = open_path(path, GENERIC_READ, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error(path);
  return own(handle);
}

// FILE_LIST_DIRECTORY is what read_directory needs, and FILE_READ_ATTRIBUTES is what the check in
// checked_nofollow needs.
UniqueFd open_directory_nofollow(const std::string& path) {
  const HANDLE handle =
      open_path(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error(path);
  return checked_nofollow(handle, path, true);
}

// Names come in the order the file system returns them, without sorting. The handle stays open and
// belongs to the caller.
std::vector<std::string> list_directory(int dir_fd, const std::string& path_for_errors) {
  std::vector<std::string> names;
  for (DirectoryEntry& entry : read_directory(handle_of(dir_fd), path_for_errors))
    names.push_back(std::move(entry.name));
  return names;
}

// Unlike open_directory_nofollow, this follows a link at the end of the path.
std::vector<std::string> list_directory(const std::string& path) {
  const HANDLE handle =
      open_path(path, FILE_LIST_DIRECTORY | SYNCHRONIZE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error(path);
  UniqueFd owned = own(handle);
  return list_directory(owned.get(), path);
}

// CREATE_NEW fails if the name exists in any form, a link included. The access list is given with
// the creation, so an owner-only file is not open to others even for a moment.
UniqueFd create_exclusive(const std::string& path, uint32_t mode) {
  SecurityFor security(mode);
  const HANDLE handle =
      open_path(path, CREATED_FILE_ACCESS, CREATE_NEW,
                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, security.get());
  if (handle == INVALID_HANDLE_VALUE) throw_last_error(path);
  return own(handle);
}

// The access list from mode takes effect when OPEN_ALWAYS creates the file; a file that already
// exists keeps its own.
UniqueFd open_append_create(const std::string& path, uint32_t mode, bool nofollow) {
  SecurityFor security(mode);
  // Append data without write data: every write lands at the end of the file, whatever
  // other writers did meanwhile.
  const HANDLE handle = open_path(
      path, FILE_GENERIC_READ | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | (nofollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
      security.get());
  if (handle == INVALID_HANDLE_VALUE) throw_last_error(path);
  if (nofollow) return checked_nofollow(handle, path, false);
  return own(handle);
}

// May return fewer bytes than asked for, so callers must loop. One call asks for at most 1 GiB,
// because the count is 32 bits wide: a 3 GiB request reads 1 GiB at most.
std::size_t read_some(int fd, void* buffer, std::size_t size, const std::string& path_for_errors) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  while (true) {
    DWORD n = 0;
    if (::ReadFile(handle_of(fd), buffer, want, &n, nullptr)) return n;
    const DWORD err = ::GetLastError();
    // A pipe whose writer has closed its end counts as the end of the data, as on POSIX systems.
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    // A read that waited (a pipe, the console, a stalled share) was cancelled by Ctrl-C or
    // wake_thread, as EINTR ends one on POSIX systems: give way to an interrupt, or read on.
    if (err != ERROR_OPERATION_ABORTED) throw_win32(err, path_for_errors);
    check_interrupt();
  }
}

// Returns after the last byte is written or throws; by then part of the data may be in the file.
// With full writes, 2.5 GiB goes out as 1, 1 and 0.5 GiB.
void write_all(int fd, const void* data, std::size_t size, const std::string& path_for_errors) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(handle_of(fd), p, want, &n, nullptr)) {
      // Cancelled by Ctrl-C like a waiting read: a write is finished all the same, as the
      // POSIX side retries EINTR.
      if (::GetLastError() == ERROR_OPERATION_ABORTED) continue;
      throw_last_error(path_for_errors);
    }
    // A write that succeeds without taking any bytes would otherwise repeat forever.
    if (n == 0) throw OsError(EIO, path_for_errors);
    p += n;
    size -= n;
  }
}

void fsync_fd(int fd, const std::string& path_for_errors) {
  if (::FlushFileBuffers(handle_of(fd))) return;
  DWORD err = ::GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    // A handle that may only append: flush the same file through a handle that may write.
    const HANDLE writer = ::ReOpenFile(handle_of(fd), GENERIC_WRITE, SHARE_ALL, 0);
    // If the second handle cannot be had, err still holds the access error of the first flush, and
    // that is what gets thrown.
    if (writer != INVALID_HANDLE_VALUE) {
      UniqueFd owned = own(writer);
      if (::FlushFileBuffers(writer)) return;
      err = ::GetLastError();
    }
  }
  throw_win32(err, path_for_errors);
}

void fsync_directory(const std::string&) {
  // Windows has no flush of a directory entry: NTFS journals the names, and a replace-rename
  // is asked to write through.
}

void fsync_directory_fd(int, const std::string&) {
  // As fsync_directory: a rename is durable once the file system's journal has it.
}

void rename_path(const std::string& from, const std::string& to) {
  const std::wstring source = api_path(from);
  const std::wstring target = api_path(to);
  // Five tries at most, with pauses of 10, 20, 40 and 80 ms between them. A lasting access error
  // is thus reported after about 150 ms.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(source.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return;
    const DWORD err = ::GetLastError();
    // An indexer or scanner that opened the target without delete sharing lets go within
    // moments; anything else fails at once.
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 4)
      throw win32_error(err, from, to);
    ::Sleep(10u << attempt);
  }
}

void link_path(const std::string& existing, const std::string& new_path) {
  // CreateHardLinkW takes the new name first, the reverse of this function's parameters.
  if (!::CreateHardLinkW(api_path(new_path).c_str(), api_path(existing).c_str(), nullptr))
    throw win32_error(::GetLastError(), existing, new_path);
}

// Tries the plain delete first and looks for a cause when it is denied: a directory, a link to
// one, or the read-only flag.
void unlink_path(const std::string& path) {
  const std::wstring wide = api_path(path);
  if (::DeleteFileW(wide.c_str())) return;
  // Must be read before GetFileAttributesW, which may replace it.
  const DWORD err = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A link to a directory is removed as a directory; a real one is not for unlink.
      if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) throw OsError(EISDIR, path);
      if (::RemoveDirectoryW(wide.c_str())) return;
      throw_last_error(path);
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      // Removing a name is a matter of its directory, as on POSIX systems, not of the
      // file's read-only flag.
      ::SetFileAttributesW(wide.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
      if (::DeleteFileW(wide.c_str())) return;
      // Saved before the attributes are put back. They are restored because the file stays, and a
      // failed delete should not leave it writable.
      const DWORD again = ::GetLastError();
      ::SetFileAttributesW(wide.c_str(), attributes);
      throw_win32(again, path);
    }
  }
  throw_win32(err, path);
}

void make_directory(const std::string& path, uint32_t mode) {
  SecurityFor security(mode);
  if (!::CreateDirectoryW(api_path(path).c_str(), security.get())) throw_last_error(path);
}

// Goes up to the nearest existing ancestor and creates on the way back. With just C:\a present,
// C:\a\b\c calls itself for C:\a\b and then C:\a, which returns, and then b and c are made.
void make_directories(const std::string& path) {
  if (path.empty()) return;
  DWORD error = 0;
  if (const auto st = query_status(path, true, &error)) {
    if (st->is_directory()) return;
    throw OsError(EEXIST, path);
  }
  const std::string parent = parent_directory(path);
  // parent_directory returns a root unchanged, so the comparison ends the recursion there; a
  // relative path ends it with an empty parent.
  if (!parent.empty() && parent != path) make_directories(parent);
  if (!::CreateDirectoryW(api_path(path).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Another process may have made the name since the query above. The status check that follows
    // decides whether it is a directory.
    if (err != ERROR_ALREADY_EXISTS) throw_win32(err, path);
  }
  const auto st = query_status(path, true, &error);
  if (!st || !st->is_directory()) throw OsError(ENOTDIR, path);
}

namespace {
bool change_mode(const std::string& path, uint32_t mode, DWORD* error) {
  const HANDLE handle =
      open_path(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = ::GetLastError();
    return false;
  }
  UniqueFd owned = own(handle);
  // The owner's write bit becomes the read-only flag and the other bits choose the access list:
  // 0444 sets the flag with inherited access, 0600 clears it with owner-only access. If the flag
  // cannot be set, the list is not touched.
  const bool ok =
      set_read_only(handle, (mode & 0200) == 0) && apply_mode_security(handle, path, mode);
  if (!ok) *error = ::GetLastError();
  return ok;
}
}  // namespace

void chmod_path(const std::string& path, uint32_t mode) {
  DWORD error = 0;
  if (!change_mode(path, mode, &error)) throw_win32(error, path);
}

bool try_chmod(const std::string& path, uint32_t mode) {
  DWORD error = 0;
  // The path conversion can throw, and that too becomes false here.
  try {
    return change_mode(path, mode, &error);
  } catch (const OsError&) {
    return false;
  }
}

// Removes as much as it can and reports nothing. Since each nested call swallows its own errors,
// one entry that cannot be removed does not keep its siblings from being removed.
void remove_tree(const std::string& path) noexcept {
  try {
    const std::wstring wide = api_path(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    // A link to a directory has both attributes and is not entered, so the contents of its target
    // stay.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      try {
        for (const auto& name : list_directory(path)) remove_tree(join_native(path, name));
      } catch (...) {
      }
      ::RemoveDirectoryW(wide.c_str());
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      ::RemoveDirectoryW(wide.c_str());  // the link, never what it points to
    } else {
      unlink_path(path);
    }
  } catch (...) {
  }
}

bool remove_empty_directory(const std::string& path) noexcept {
  try {
    const std::wstring wide = api_path(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    // RemoveDirectoryW would remove a directory link itself, which is not ours to remove.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return false;
    // The system refuses a directory that still has entries, which gives false; no separate check
    // for emptiness is needed.
    return ::RemoveDirectoryW(wide.c_str()) != 0;
  } catch (...) {
    return false;
  }
}

void set_file_times_ns(const std::string& path, int64_t atime_ns, int64_t mtime_ns) {
  // Opens a link itself, so its own times are set and not those of its target.
  const HANDLE handle = open_path(path, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error(path);
  UniqueFd owned = own(handle);
  set_handle_times(handle, atime_ns, mtime_ns, path);
}

namespace win32 {
void set_handle_times(HANDLE handle, int64_t atime_ns, int64_t mtime_ns,
                      const std::string& path_for_errors) {
  auto filetime = [](int64_t ns) {
    const uint64_t ticks = static_cast<uint64_t>(filetime_from_ns(ns));
    FILETIME ft;
    // The cast keeps the low 32 bits and the shift yields the rest: 4294967301 ticks become low 5
    // and high 1.
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
  };
  const FILETIME access = filetime(atime_ns);
  const FILETIME write = filetime(mtime_ns);
  // The null argument leaves the creation time as it is.
  if (!::SetFileTime(handle, nullptr, &access, &write)) throw_last_error(path_for_errors);
}

std::string join_native(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  const char last = directory.back();
  return last == '\\' || last == '/' ? directory + name : directory + "\\" + name;
}

// Length of the part that must not be cut off when going up. C:\a gives 3, C:a gives 2, \a gives 1
// and a plain a gives 0.
std::size_t root_end(const std::string& path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  const std::size_t n = path.size();
  // "\\?\C:\", "\\?\UNC\server\share\", "\\server\share\", "C:\", "\"
  std::size_t pos = 0;
  if (n >= 4 && sep(path[0]) && sep(path[1]) && (path[2] == '?' || path[2] == '.') &&
      sep(path[3])) {
    pos = 4;
    if (n >= 8 && (path.compare(4, 4, "UNC\\") == 0 || path.compare(4, 4, "unc\\") == 0)) {
      pos = 8;
    } else {
      return n >= 7 && path[5] == ':' ? 7 : 4;
    }
  } else if (n >= 2 && sep(path[0]) && sep(path[1])) {
    // For \\srv\share\x the scan starts at 2, passes srv to 6 and share to 12, so the root
    // includes the separator after the share.
    pos = 2;
  } else if (n >= 2 && path[1] == ':') {
    return n >= 3 && sep(path[2]) ? 3 : 2;
  } else {
    return n >= 1 && sep(path[0]) ? 1 : 0;
  }
  // server and share
  for (int part = 0; part < 2 && pos < n; ++part) {
    while (pos < n && !sep(path[pos])) ++pos;
    if (pos < n) ++pos;
  }
  // Equals the whole length when the share or the server is the last part, so such a path is all
  // root.
  return pos;
}

std::string parent_directory(const std::string& path) {
  const std::size_t root = root_end(path);
  std::size_t end = path.size();
  while (end > root && (path[end - 1] == '\\' || path[end - 1] == '/')) --end;
  while (end > root && path[end - 1] != '\\' && path[end - 1] != '/') --end;
  while (end > root && (path[end - 1] == '\\' || path[end - 1] == '/')) --end;
  return path.substr(0, end);
}
}  // namespace win32

namespace {
// Windows locks byte ranges, so the file needs a byte to lock: the single "0".
void prepare_lock_byte(HANDLE handle) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handle, &size) && size.QuadPart == 0) {
    DWORD written = 0;
    ::SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN);
    ::WriteFile(handle, "0", 1, &written, nullptr);
  }
  ::SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN);
}
}  // namespace

bool try_lock_exclusive(int fd) {
  const HANDLE handle = handle_of(fd);
  prepare_lock_byte(handle);
  OVERLAPPED at_zero{};
  return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &at_zero) != 0;
}

void lock_shared(int fd, const std::string& path_for_errors) {
  const HANDLE handle = handle_of(fd);
  prepare_lock_byte(handle);
  OVERLAPPED at_zero{};
  // A synchronous handle waits here until no exclusive holder is left.
  if (!::LockFileEx(handle, 0, 0, 1, 0, &at_zero)) throw_last_error(path_for_errors);
}

void unlock(int fd) noexcept {
  const HANDLE handle = handle_of(fd);
  LARGE_INTEGER zero{};
  ::SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN);
  // Must name the same range that try_lock_exclusive locked, offset 0 and one byte, or the system
  // does not release it.
  OVERLAPPED at_zero{};
  ::UnlockFileEx(handle, 0, 1, 0, &at_zero);
}

}  // namespace pellor_tessel::platform
