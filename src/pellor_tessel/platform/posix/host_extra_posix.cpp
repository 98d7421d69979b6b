#include "pellor_tessel/platform/host_extra.hpp"

#ifdef __APPLE__
#include <sys/sysctl.h>
#include <sys/utsname.h>
#endif

namespace pellor_tessel::platform {

std::optional<MacVersion> macos_version() {
#ifdef __APPLE__
  char buf[256];
  size_t size = sizeof buf;
  MacVersion v;
  if (::sysctlbyname("kern.osproductversion", buf, &size, nullptr, 0) == 0)
    v.release.assign(buf, strnlen(buf, size));
  struct utsname u;
  if (::uname(&u) == 0) v.machine = u.machine;
  return v;
#else
  return std::nullopt;
#endif
}

RegistryRead read_windows_current_version() {
  RegistryRead r;
  r.open_error = "the Windows registry is not available on this system";
  return r;
}

}  // namespace pellor_tessel::platform
