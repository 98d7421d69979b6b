// UTC instants and the one timestamp text used in every document: 2025-01-31T23:59:07Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellor_tessel {

// A UTC instant with microsecond resolution (feed timestamps compare to the microsecond).
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// The current moment in UTC.
UtcTime utc_now();
// Timestamp text of the moment, fraction of a second dropped (toward the earlier second).
std::string format_utc(UtcTime value);
// Timestamp text of now.
std::string format_utc();
// Timestamp text of a moment given in nanoseconds since the Unix epoch (file times).
std::string format_utc_ns(int64_t epoch_ns);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction]" (no zone, no "Z"), taken as UTC; fractions are kept
// to the microsecond. Returns nothing when the text is not such a date and time.
std::optional<UtcTime> parse_rfc3339_utc_body(std::string_view text);

}  // namespace pellor_tessel
