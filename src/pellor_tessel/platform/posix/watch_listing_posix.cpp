// Status relative to the open directory (fstatat) spares a full path lookup per entry, which
// is most of the cost of a polling pass over a large tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/watch_listing.hpp"

namespace pellor_tessel::platform {

std::vector<std::pair<std::string, FileStatus>> list_directory_status(
    const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_os_error(directory);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    throw_os_error(err, directory);
  }
  std::vector<std::pair<std::string, FileStatus>> entries;
  while (true) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) throw_os_error(err, directory);
      return entries;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileStatus status;
    if (S_ISREG(st.st_mode)) {
      status.kind = FileKind::Regular;
    } else if (S_ISDIR(st.st_mode)) {
      status.kind = FileKind::Directory;
    } else if (S_ISLNK(st.st_mode)) {
      status.kind = FileKind::Symlink;
    }
    status.device = static_cast<uint64_t>(st.st_dev);
    status.inode = static_cast<uint64_t>(st.st_ino);
    status.size = static_cast<int64_t>(st.st_size);
#ifdef __APPLE__
    status.mtime_ns = int64_t(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
    status.ctime_ns = int64_t(st.st_ctimespec.tv_sec) * 1000000000 + st.st_ctimespec.tv_nsec;
#else
    status.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    status.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
#endif
    status.mode = static_cast<uint32_t>(st.st_mode & 07777);
    entries.emplace_back(name, status);
  }
}

int64_t birth_time_ns(const std::string& path) noexcept {
#if defined(__linux__) && defined(STATX_BTIME)
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return 0;
  // statx can succeed on a file system without birth times; the returned mask tells whether the
  // field was filled.
  if ((stx.stx_mask & STATX_BTIME) == 0) return 0;
  return int64_t(stx.stx_btime.tv_sec) * 1000000000 + stx.stx_btime.tv_nsec;
#elif defined(__APPLE__)
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return int64_t(st.st_birthtimespec.tv_sec) * 1000000000 + st.st_birthtimespec.tv_nsec;
#else
  (void)path;
  return 0;
#endif
}

}  // namespace pellor_tessel::platform
