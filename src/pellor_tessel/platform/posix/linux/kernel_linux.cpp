// Linux: /proc/self/exe, fsync and the magic numbers of the kernel's generated file systems.
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "pellor_tessel/platform/host_extra.hpp"
#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/posix/kernel.hpp"

namespace pellor_tessel::platform::kernel {

std::string executable_file() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) throw_os_error("/proc/self/exe");
  return std::string(buf, static_cast<std::size_t>(n));
}

int flush_to_storage(int fd) {
  return ::fsync(fd);
}

bool on_generated_file_system(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  // procfs, sysfs, debugfs, tracefs, securityfs, configfs, cgroup (v1 and v2), bpf, pstore,
  // efivarfs, selinuxfs, smackfs, fusectl and binfmt_misc.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9fa0:      // proc
    case 0x62656572:  // sysfs
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x73636673:  // securityfs
    case 0x62656570:  // configfs
    case 0x27e0eb:    // cgroup
    case 0x63677270:  // cgroup2
    case 0xcafe4a11:  // bpf
    case 0x6165676c:  // pstore
    case 0xde5e81e4:  // efivarfs
    case 0xf97cff8c:  // selinuxfs
    case 0x43415d53:  // smackfs
    case 0x65735543:  // fusectl
    case 0x42494e4d:  // binfmt_misc
      return true;
    default:
      return false;
  }
}

bool keeps_change_times(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44:      // msdos (FAT): no change time
    case 0x2011bab0:  // exfat
    case 0x5346544e:  // ntfs (the old driver)
    case 0x7366746e:  // ntfs3
    case 0x4244:      // hfs
    case 0x482b:      // hfsplus
    case 0x9660:      // isofs
    case 0x15013346:  // udf
    case 0x65735546:  // fuse: any user-space file system
    case 0x6969:      // nfs: times from the server, attributes cached
    case 0x517b:      // smb
    case 0xff534d42:  // cifs
    case 0xfe534d42:  // smb2
    case 0x01021997:  // 9p
    case 0x786f4256:  // vboxsf
    case 0x5346414f:  // afs
    case 0x00c36400:  // ceph
    case 0x73757245:  // coda
    case 0x564c:      // ncp
      return false;
    default:
      return !on_generated_file_system(fd);
  }
}

}  // namespace pellor_tessel::platform::kernel

namespace pellor_tessel::platform {

std::optional<MacVersion> macos_version() {
  return std::nullopt;
}

}  // namespace pellor_tessel::platform
