// The fixed replacement-readiness report: every production gate is not met, so the existing
// antivirus always stays active. Depends on the platform name alone.
#pragma once

#include <optional>
#include <string>

#include "pellor_tessel/core/json.hpp"

namespace pellor_tessel::status {

inline constexpr const char* READINESS_SCHEMA = "ambrel.replacement-readiness.v1";

// "windows", "linux", "macos" or "unsupported"; without a name, the host's system name.
std::string normalize_platform(const std::optional<std::string>& system = {});
// The readiness document. Never fails.
json::Value replacement_readiness(const std::optional<std::string>& system = {});

}  // namespace pellor_tessel::status
