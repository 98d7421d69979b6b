/*
 * Answers the Windows version query on POSIX with a RegistryRead whose open_error is set.
 */
#include "pellor_tessel/platform/host_extra.hpp"

namespace pellor_tessel::platform {

RegistryRead read_windows_current_version() {
  RegistryRead r;
  r.open_error = "the Windows registry is not available on this system";
  return r;
}

}  // namespace pellor_tessel::platform
