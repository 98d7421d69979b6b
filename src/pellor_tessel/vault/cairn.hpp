// The provenance record every current-format quarantine entry carries: a fixed description of
// the one lifecycle event (encrypting the payload into the vault) with a keyless SHA-256
// commitment over its own members, chained to the all-zero predecessor.
#pragma once

#include <string>
#include <string_view>

#include "pellor_tessel/core/json.hpp"

namespace pellor_tessel::vault {

inline constexpr const char* CAIRN_SPEC = "ambrel.cairn.quarantine.v1";
// Domain separation of the commitment hash; part of the entry format.
inline constexpr std::string_view CAIRN_DOMAIN{"ambrel.cairn.commitment-hash.v1\0", 32};
inline constexpr const char* ZERO_COMMITMENT =
    "0000000000000000000000000000000000000000000000000000000000000000";

// A new record for the entry with its commitment computed.
json::Value create_quarantine_record(const std::string& entry_id, const std::string& payload_sha256,
                                     const std::string& created_at);
// Returns the record when it is valid for the entry and payload; throws QuarantineError naming
// the first fault otherwise.
const json::Value& validate_quarantine_record(const json::Value& record,
                                              const std::string& entry_id,
                                              const std::string& payload_sha256);

}  // namespace pellor_tessel::vault
