/*
 * Turns errno values into the exceptions and messages that the platform layer reports.
 * throw_os_error creates an OsError; its shorter constructors fetch the text from describe_error
 * and pass it to the four-argument one, which joins it with the paths through with_paths. On
 * Windows a fixed table answers first and the C++ library covers the numbers it lacks; elsewhere
 * the library answers alone. errno itself is read only in the throw_os_error overload that takes
 * no number.
 */
#include "pellor_tessel/platform/os_error.hpp"

#include <cerrno>
#include <utility>

namespace pellor_tessel::platform {
namespace {

// With "a", "b" and "File exists" this gives "a -> b: File exists"; with both paths empty the
// description stands alone, without a leading colon.
std::string with_paths(const std::string& path, const std::string& path2,
                       const std::string& description) {
  if (path.empty() && path2.empty()) return description;
  std::string message = path;
  if (!path2.empty()) message += " -> " + path2;
  return message + ": " + description;
}

#ifdef _WIN32
// The C runtimes of Windows describe only the classic errno values and word some of them
// differently; the texts below keep messages the same on every system.
const char* posix_text(int err) {
  switch (err) {
    case EPERM:
      return "Operation not permitted";
    case ENOENT:
      return "No such file or directory";
    case EINTR:
      return "Interrupted system call";
    case EIO:
      return "Input/output error";
    case ENXIO:
      return "No such device or address";
    case EBADF:
      return "Bad file descriptor";
    case EAGAIN:
      return "Resource temporarily unavailable";
    case ENOMEM:
      return "Cannot allocate memory";
    case EACCES:
      return "Permission denied";
    case EBUSY:
      return "Device or resource busy";
    case EEXIST:
      return "File exists";
    case EXDEV:
      return "Invalid cross-device link";
    case ENOTDIR:
      return "Not a directory";
    case EISDIR:
      return "Is a directory";
    case EINVAL:
      return "Invalid argument";
    case EMFILE:
      return "Too many open files";
    case ENOSPC:
      return "No space left on device";
    case EROFS:
      return "Read-only file system";
    case EMLINK:
      return "Too many links";
    case EPIPE:
      return "Broken pipe";
    case ENAMETOOLONG:
      return "File name too long";
    case ENOSYS:
      return "Function not implemented";
    case ENOTEMPTY:
      return "Directory not empty";
    case EILSEQ:
      return "Invalid or incomplete multibyte or wide character";
    case ELOOP:
      return "Too many levels of symbolic links";
    case ENOTSUP:
      return "Operation not supported";
    // Null tells describe_error to fall back to the library's text.
    default:
      return nullptr;
  }
}
#endif

}  // namespace

std::string describe_error(int err) {
#ifdef _WIN32
  if (const char* text = posix_text(err)) return text;
#endif
  return std::generic_category().message(err);
}

OsError::OsError(int err, const std::string& path)
    : OsError(err, describe_error(err), path, std::string()) {}

OsError::OsError(int err, const std::string& path, const std::string& path2)
    : OsError(err, describe_error(err), path, path2) {}

OsError::OsError(int err, std::string description, const std::string& path,
                 const std::string& path2)
    : std::system_error(err, std::generic_category()), description_(std::move(description)) {
  // Reads the member, because the description parameter has already been moved from.
  message_ = with_paths(path, path2, description_);
}

// errno must still be that of the failed call, so nothing that may change it can run between that
// call and this one.
void throw_os_error(const std::string& path) {
  throw OsError(errno, path);
}
void throw_os_error(int err, const std::string& path) {
  throw OsError(err, path);
}

}  // namespace pellor_tessel::platform
