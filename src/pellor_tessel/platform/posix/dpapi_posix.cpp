/*
 * Stands in for DPAPI on POSIX systems: dpapi_platform answers false, and protecting or
 * unprotecting throws ServiceError without looking at the arguments.
 */
#include "pellor_tessel/platform/dpapi.hpp"
#include "pellor_tessel/platform/os_error.hpp"

namespace pellor_tessel::platform {

bool dpapi_platform() {
  return false;
}

std::string dpapi_protect(std::string_view, std::string_view) {
  throw ServiceError("DPAPI is available only on Windows");
}

std::string dpapi_unprotect(std::string_view, std::string_view) {
  throw ServiceError("DPAPI is available only on Windows");
}

}  // namespace pellor_tessel::platform
