/*
 * Turns errno values into exceptions whose message is composed once, at construction, so what()
 * only returns stored text.
 */
#include "pellor_tessel/platform/os_error.hpp"

#include <cerrno>

namespace pellor_tessel::platform {

std::string describe_error(int err) {
  return std::generic_category().message(err);
}

OsError::OsError(int err, const std::string& path)
    : std::system_error(err, std::generic_category()) {
  message_ = path.empty() ? describe_error(err) : path + ": " + describe_error(err);
}

OsError::OsError(int err, const std::string& path, const std::string& path2)
    : std::system_error(err, std::generic_category()) {
  message_ = path;
  if (!path2.empty()) message_ += " -> " + path2;
  message_ += ": " + describe_error(err);
}

void throw_os_error(const std::string& path) {
  // errno is read here, so no call that may change it can come between the failure and this one;
  // otherwise pass a saved value to the other overload.
  throw OsError(errno, path);
}
void throw_os_error(int err, const std::string& path) {
  throw OsError(err, path);
}

}  // namespace pellor_tessel::platform
