// POSIX systems without a body of their own (the BSDs and the like): plain fsync, no generated
// file systems known, and the executable found where procfs-like systems publish it.
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "pellor_tessel/platform/host_extra.hpp"
#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/posix/kernel.hpp"

namespace pellor_tessel::platform::kernel {

std::string executable_file() {
  char buf[PATH_MAX + 1];
  for (const char* link : {"/proc/self/exe", "/proc/curproc/file", "/proc/curproc/exe"}) {
    const ssize_t n = ::readlink(link, buf, PATH_MAX);
    if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
  }
  throw_os_error(ENOSYS, "executable path");
}

int flush_to_storage(int fd) {
  return ::fsync(fd);
}

bool on_generated_file_system(int) {
  return false;
}

bool keeps_change_times(int) {
  return false;  // not known here
}

}  // namespace pellor_tessel::platform::kernel

namespace pellor_tessel::platform {

std::optional<MacVersion> macos_version() {
  return std::nullopt;
}

}  // namespace pellor_tessel::platform
