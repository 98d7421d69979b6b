// Error classes through which every expected failure travels to the entry point,
// plus the operating-system error type whose message names the failing path.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace pellor_tessel {

// Base of every expected failure; its message is shown to the user unchanged.
class PellorTesselError : public std::runtime_error {
 public:
  explicit PellorTesselError(const std::string& message) : std::runtime_error(message) {}
  // Name of the error class as it appears in the error document.
  virtual const char* class_name() const noexcept { return "PellorTesselError"; }
};

// Refusals of the signed rule feed, the keyring, the strict JSON reader and the update lock.
class FeedError : public PellorTesselError {
 public:
  using PellorTesselError::PellorTesselError;
  const char* class_name() const noexcept override { return "FeedError"; }
};

// The scanner refuses its settings, its rule set or an empty list of roots.
class ScanConfigurationError : public PellorTesselError {
 public:
  using PellorTesselError::PellorTesselError;
  const char* class_name() const noexcept override { return "ScanConfigurationError"; }
};

// The watch cannot start or can no longer vouch for what it observes.
class WatchError : public PellorTesselError {
 public:
  using PellorTesselError::PellorTesselError;
  const char* class_name() const noexcept override { return "WatchError"; }
};

// Refusals of the quarantine vault.
class QuarantineError : public PellorTesselError {
 public:
  using PellorTesselError::PellorTesselError;
  const char* class_name() const noexcept override { return "QuarantineError"; }
};

// A quarantine entry was committed, yet the matched file is still in its place.
class QuarantinePartialError : public QuarantineError {
 public:
  QuarantinePartialError(const std::string& message, std::string entry_id)
      : QuarantineError(message), entry_id_(std::move(entry_id)) {}
  const char* class_name() const noexcept override { return "QuarantinePartialError"; }
  const std::string& entry_id() const noexcept { return entry_id_; }

 private:
  std::string entry_id_;
};

// An operating-system failure: what() reads "[Errno N] description: 'path'" (or without the
// path), the form shown in issue messages and in "{error}" texts. code() keeps the errno.
class OsError : public std::system_error {
 public:
  OsError(int err, const std::string& path);
  OsError(int err, const std::string& path, const std::string& path2);
  const char* what() const noexcept override { return message_.c_str(); }
  // The errno value.
  int err() const noexcept { return code().value(); }

 private:
  std::string message_;
};

// Throws OsError for the current errno and the given path (may be empty).
[[noreturn]] void throw_os_error(const std::string& path);
// Throws OsError for an explicit errno value.
[[noreturn]] void throw_os_error(int err, const std::string& path);

// Raised by long operations when Ctrl-C (or SIGTERM) arrived; the entry point turns it into
// "Interrupted." and exit code 130. Deliberately not a PellorTesselError.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

}  // namespace pellor_tessel
