// Other POSIX kernels: the resource limits alone; no system-call confinement is known here, so
// the helper refuses to run (an archive then stays uninspected, never clean).
#include <unistd.h>

#include <cerrno>

#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/posix/confinement.hpp"

namespace pellor_tessel::platform::confinement {

void close_descriptors_from(int first) noexcept {
  const long last = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (last > 0 ? last : 1024); ++fd) ::close(static_cast<int>(fd));
}

void confine_system_calls() {
  throw_os_error(ENOSYS, "confinement");
}

const char* kind() {
  return "none";
}

}  // namespace pellor_tessel::platform::confinement
