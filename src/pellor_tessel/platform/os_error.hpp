// Failures of the operating system as the platform layer reports them, and the interrupt that
// long operations raise when Ctrl-C arrives.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace pellor_tessel::platform {

// The system's description of an error number ("No such file or directory").
std::string describe_error(int err);

// An operating-system failure. what() reads "PATH: description", "PATH -> PATH2: description"
// or just the description when no path is known; code() keeps the errno.
class OsError : public std::system_error {
 public:
  OsError(int err, const std::string& path);
  OsError(int err, const std::string& path, const std::string& path2);
  const char* what() const noexcept override { return message_.c_str(); }
  // The errno value.
  int err() const noexcept { return code().value(); }
  // The description without any path.
  std::string reason() const { return describe_error(err()); }

 private:
  std::string message_;
};

// Throws OsError for the current errno and the given path (may be empty).
[[noreturn]] void throw_os_error(const std::string& path);
// Throws OsError for an explicit errno value.
[[noreturn]] void throw_os_error(int err, const std::string& path);

// A platform service failed in a way that has no errno (a missing system library, a Windows
// error code); the message is fixed text the caller may restate in its own terms.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by long operations when Ctrl-C (or SIGTERM) arrived; the entry point turns it into
// "Interrupted." and exit code 130. Deliberately not an expected-failure class.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace pellor_tessel::platform
