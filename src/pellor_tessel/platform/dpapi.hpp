// Sealing small secrets for the current Windows user (DPAPI). Elsewhere there is no such
// service: every call fails with ServiceError "DPAPI is available only on Windows".
#pragma once

#include <string>
#include <string_view>

namespace pellor_tessel::platform {

// Whether the device root is sealed with DPAPI on this system (true only on Windows).
bool dpapi_platform();
// Seals data for the current user with the given entropy and no user interface.
// Throws ServiceError.
std::string dpapi_protect(std::string_view data, std::string_view entropy);
// Unseals a blob made by dpapi_protect with the same entropy. Throws ServiceError.
std::string dpapi_unprotect(std::string_view blob, std::string_view entropy);

}  // namespace pellor_tessel::platform
