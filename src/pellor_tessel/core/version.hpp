// The program version carried by every document with a `version` member.
#pragma once

namespace pellor_tessel {
inline constexpr const char* PROGRAM_VERSION = "0.3.0";
}  // namespace pellor_tessel
