/*
 * Builds the text of an operating-system error from an errno value and up to two quoted paths, and
 * throws it.
 */
#include "pellor_tessel/core/errors.hpp"

#include <cerrno>
#include <cstring>

namespace pellor_tessel {
namespace {

std::string describe(int err) {
  char buffer[256];
  // GNU strerror_r returns the text; the XSI form writes it into the buffer.
  auto result = strerror_r(err, buffer, sizeof buffer);
  if constexpr (std::is_same_v<decltype(result), char*>) {
    return std::string(result);
  } else {
    return result == 0 ? std::string(buffer) : "Unknown error " + std::to_string(err);
  }
}

std::string quote(const std::string& path) {
  return "'" + path + "'";
}

}  // namespace

OsError::OsError(int err, const std::string& path)
    : std::system_error(err, std::generic_category()) {
  // Code 2 with path /a gives "[Errno 2] No such file or directory: '/a'"; an empty path ends the
  // text after the description.
  message_ = "[Errno " + std::to_string(err) + "] " + describe(err);
  if (!path.empty()) message_ += ": " + quote(path);
}

OsError::OsError(int err, const std::string& path, const std::string& path2) : OsError(err, path) {
  // The delegated constructor has already filled message_, so this only appends.
  if (!path2.empty()) message_ += " -> " + quote(path2);
}

void throw_os_error(const std::string& path) {
  // Reads errno only now, so a call made since the failure may have overwritten it.
  throw OsError(errno, path);
}
void throw_os_error(int err, const std::string& path) {
  throw OsError(err, path);
}

}  // namespace pellor_tessel
