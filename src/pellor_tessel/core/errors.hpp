// Error classes through which every expected failure travels to the entry point,
// plus the operating-system error type whose message names the failing path.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include "pellor_tessel/platform/os_error.hpp"

namespace pellor_tessel {

// Base of every expected failure; its message is shown to the user unchanged.
class PellorTesselError : public std::runtime_error {
 public:
  explicit PellorTesselError(const std::string& message) : std::runtime_error(message) {}
  // Name of the error class as it appears in the error document.
  virtual const char* class_name() const noexcept { return "PellorTesselError"; }
};

// Refusals of the signed rule feed, the keyring and the feed update lock; also the strict JSON
// reader's refusals wherever a caller does not restate them in its own terms.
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

// Operating-system failures and the interrupt travel as the platform layer's types.
using platform::Interrupted;
using platform::OsError;
using platform::throw_os_error;

}  // namespace pellor_tessel
