#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/platform/dpapi.hpp"

namespace pellor_tessel::platform {

bool dpapi_platform() {
  return false;
}

std::string dpapi_protect(std::string_view, std::string_view) {
  throw QuarantineError("DPAPI is available only on Windows");
}

std::string dpapi_unprotect(std::string_view, std::string_view) {
  throw QuarantineError("DPAPI is available only on Windows");
}

}  // namespace pellor_tessel::platform
