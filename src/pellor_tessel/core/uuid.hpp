// Random version-4 UUIDs (quarantine entry identifiers, watch session identifiers).
#pragma once

#include <string>

namespace pellor_tessel {

// A new random UUID in canonical lower-case form (8-4-4-4-12 hexadecimal digits), drawn from
// the system's secure random source. Throws OsError when no random bytes can be had.
std::string random_uuid();

}  // namespace pellor_tessel
