/*
 * Turns text, paths, error codes, times and file attributes between their Win32 forms and the
 * portable ones. A path goes through strict UTF-8 decoding in wide_or_throw, then api_path, which
 * may make it absolute. A failed call's error code goes through win32_error, which picks an errno
 * and words the message. The functions keep no state between calls, but throw_last_error reads the
 * thread's last error, so it must run before another API call replaces that value.
 */
#include "pellor_tessel/platform/windows/win32.hpp"

#include <cerrno>
#include <climits>
#include <vector>

#include "pellor_tessel/platform/windows/win32_files.hpp"

namespace pellor_tessel::platform::win32 {
namespace {

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// Matches backslashes only, so api_path must convert forward slashes before asking. The "\\.\"
// device form counts as well as "\\?\".
bool has_long_prefix(std::wstring_view path) {
  return path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' &&
         (path[2] == L'?' || path[2] == L'.') && path[3] == L'\\';
}

// Paths from this length on are handed over in their "\\?\" form: MAX_PATH less the room
// the system keeps for a file name inside a directory it creates.
constexpr std::size_t LONG_PATH = MAX_PATH - 12;

}  // namespace

// On false, out still holds the units decoded before the bad byte, so a caller must check the
// result before using it.
bool wide_from_utf8(std::string_view text, std::wstring& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out += static_cast<wchar_t>(b0);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    // C0 and C1 could start only overlong two-byte forms and are left out here, which is why the
    // later overlong check covers just lengths 3 and 4.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its continuation bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms and values above U+10FFFF are not text; surrogates are accepted.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    // UTF-16 needs a pair above U+FFFF: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give
    // D83D and lower bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    i += length;
  }
  return true;
}

std::string utf8_from_wide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char16_t>(text[i]);
    // A high surrogate without a low one after it keeps its own value and falls to the three-byte
    // branch below, so a lone D800 becomes ED A0 80. The bound check covers one at the very end.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
      const char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::wstring wide_or_throw(const std::string& text) {
  std::wstring wide;
  if (!wide_from_utf8(text, wide)) throw OsError(EILSEQ, text);
  return wide;
}

std::wstring api_path(const std::string& path) {
  std::wstring wide = wide_or_throw(path);
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  // MAX_PATH is 260, so a path of up to 247 units is passed on as it is, relative or not. One that
  // already has a prefix must not get a second.
  if (wide.size() < LONG_PATH || has_long_prefix(wide)) return wide;
  // A long path goes to the system without its path rules, so it is made absolute and
  // normalised here first.
  std::vector<wchar_t> full(wide.size() + MAX_PATH);
  DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // On success the call returns the length without the terminator, which is below the buffer size;
  // a larger value is the room it needs. Hence one retry with a bigger buffer.
  if (n >= full.size()) {
    full.resize(n + 1);
    n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  // If the path can't be expanded, the converted but unprefixed form is returned rather than an
  // error raised.
  if (n == 0 || n >= full.size()) return wide;
  std::wstring absolute(full.data(), n);
  if (absolute.size() >= 3 && absolute[1] == L':' && is_separator(absolute[2]))
    return L"\\\\?\\" + absolute;
  // A network path loses its two leading backslashes to the prefix: "\\server\share\x" becomes
  // "\\?\UNC\server\share\x".
  if (absolute.size() >= 2 && is_separator(absolute[0]) && is_separator(absolute[1]) &&
      !has_long_prefix(absolute))
    return L"\\\\?\\UNC\\" + absolute.substr(2);
  return absolute;
}

std::wstring strip_long_prefix(std::wstring path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  // The colon test limits this to drive paths such as "\\?\C:\x". Other forms, a volume GUID path
  // for one, mean nothing without the prefix and keep it.
  if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':') return path.substr(4);
  return path;
}

// Several errors share one errno, so the mapping can't be reversed. EIO is also the mark of an
// error with no counterpart: win32_error then uses the system's description instead.
int errno_from_win32(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    // open_relative reports names it refuses with this code, so through open_at_checked they read
    // as missing entries.
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_NO_MORE_FILES:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_HANDLE:
      return EINVAL;
    case ERROR_INVALID_FUNCTION:  // what FAT answers when asked for a hard link
    case ERROR_NOT_SUPPORTED:
      return ENOTSUP;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_CANT_RESOLVE_FILENAME:
    case 681:  // ERROR_STOPPED_ON_SYMLINK, missing from some SDK headers
      return ELOOP;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    case ERROR_OPERATION_ABORTED:
      return EINTR;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    default:
      return EIO;
  }
}

std::string describe_win32(DWORD error) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in the argument, hence the
  // cast and the LocalFree below. IGNORE_INSERTS keeps messages with placeholders from needing
  // arguments.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) text = utf8_from_wide(std::wstring_view(buffer, n));
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(error);
  return text;
}

int errno_for_path(DWORD error, const std::string& path) {
  const int err = errno_from_win32(error);
  if (error != ERROR_PATH_NOT_FOUND || path.empty()) return err;
  // The nearest ancestor that exists decides: a directory means the rest is missing.
  try {
    // For "a/b/c" where "a/b" is a file, the first ancestor found is no directory and the answer
    // is ENOTDIR. The walk stops at an empty parent or one equal to its child, and a path that
    // can't be converted keeps the plain errno.
    for (std::string above = parent_directory(path); !above.empty();) {
      const DWORD attributes = ::GetFileAttributesW(api_path(above).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? err : ENOTDIR;
      std::string next = parent_directory(above);
      if (next == above) break;
      above = std::move(next);
    }
  } catch (const OsError&) {
  }
  return err;
}

// With two paths the error doesn't tell which one failed, so the ancestor lookup is made only for
// a single path.
OsError win32_error(DWORD error, const std::string& path, const std::string& path2) {
  // An error with an errno counterpart reads as on POSIX systems, so a message does not depend
  // on which call met the error (the directory-relative ones report errno values) or on the
  // system; the system's own words for the rest.
  const int err = path2.empty() ? errno_for_path(error, path) : errno_from_win32(error);
  if (err != EIO) return path2.empty() ? OsError(err, path) : OsError(err, path, path2);
  return OsError(err, describe_win32(error), path, path2);
}

void throw_win32(DWORD error, const std::string& path) {
  throw win32_error(error, path);
}

void throw_last_error(const std::string& path) {
  throw_win32(::GetLastError(), path);
}

namespace {
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t EPOCH_DIFFERENCE = 116444736000000000LL;
}  // namespace

int64_t ns_from_filetime(int64_t filetime) {
  int64_t ns = 0;
  // Either step can overflow; the side of 1970 the time lies on then decides which limit is
  // returned.
  if (__builtin_sub_overflow(filetime, EPOCH_DIFFERENCE, &ns) ||
      __builtin_mul_overflow(ns, int64_t(100), &ns))
    return filetime < EPOCH_DIFFERENCE ? INT64_MIN : INT64_MAX;
  return ns;
}

int64_t filetime_from_ns(int64_t ns) {
  // Floor division, so a time before 1970 rounds towards the past like the POSIX side.
  int64_t ticks = ns / 100;
  // Division truncates towards zero: -1 ns gives 0 ticks with remainder -1, so one tick is taken
  // off.
  if (ns % 100 < 0) --ticks;
  int64_t filetime = 0;
  if (__builtin_add_overflow(ticks, EPOCH_DIFFERENCE, &filetime)) return INT64_MAX;
  return filetime < 0 ? 0 : filetime;
}

FileStatus status_from(DWORD attributes, uint64_t volume, uint64_t file_id, int64_t size,
                       int64_t last_write_filetime, bool disk_file) {
  FileStatus s;
  // The directory flag wins over disk_file, and a reparse point keeps the kind its attributes
  // give, so callers must look at reparse_point to recognise one. The change time isn't set here;
  // list_directory_status fills it in afterwards.
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory)
    s.kind = FileKind::Directory;
  else if (disk_file)
    s.kind = FileKind::Regular;
  else
    s.kind = FileKind::Other;
  s.device = volume;
  s.inode = file_id;
  s.size = directory ? 0 : size;
  s.mtime_ns = ns_from_filetime(last_write_filetime);
  // The permission bits the C runtime reports: everyone may read, write unless read-only,
  // and directories may be searched.
  s.mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  // A directory ends up as 0777, or 0555 with the read-only flag.
  if (directory) s.mode |= 0111;
  s.attributes = attributes;
  s.reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return s;
}

}  // namespace pellor_tessel::platform::win32
