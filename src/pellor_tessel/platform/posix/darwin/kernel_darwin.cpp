// macOS: _NSGetExecutablePath, F_FULLFSYNC (fsync hands the data to the drive, whose cache may
// still lose it at a power cut; only the full flush asks the drive to write it out), the type
// names of the generated file systems, and the product version from sysctl.
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <sys/mount.h>
#include <sys/sysctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pellor_tessel/platform/host_extra.hpp"
#include "pellor_tessel/platform/macos_rules.hpp"
#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/posix/kernel.hpp"

namespace pellor_tessel::platform::kernel {

std::string executable_file() {
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);  // fails, telling the size it needs
  std::string path(size + 1, '\0');
  if (::_NSGetExecutablePath(path.data(), &size) != 0)
    throw_os_error(ENAMETOOLONG, "executable path");
  path.resize(std::strlen(path.c_str()));
  return path;
}

int flush_to_storage(int fd) {
  while (::fcntl(fd, F_FULLFSYNC) != 0) {
    if (errno == EINTR) continue;
    if (!macos::full_sync_unsupported(errno)) return -1;
    return ::fsync(fd);
  }
  return 0;
}

bool on_generated_file_system(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  return macos::generated_file_system_type(fs.f_fstypename);
}

bool keeps_change_times(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  // Local volumes only (MNT_LOCAL): no network share's times come from this machine.
  if ((fs.f_flags & MNT_LOCAL) == 0) return false;
  const std::string_view type = fs.f_fstypename;
  return type == "apfs" || type == "hfs";
}

}  // namespace pellor_tessel::platform::kernel

namespace pellor_tessel::platform {

std::optional<MacVersion> macos_version() {
  MacVersion v;
  char buf[256];
  std::size_t size = sizeof buf;
  // kern.osproductversion reports the real version even where the compatibility setting makes
  // the version file say 10.16.
  if (::sysctlbyname("kern.osproductversion", buf, &size, nullptr, 0) == 0)
    v.release = macos::product_version(macos::sysctl_text(buf, size));
  struct utsname u;
  if (::uname(&u) == 0) v.machine = u.machine;
  return v;
}

}  // namespace pellor_tessel::platform
