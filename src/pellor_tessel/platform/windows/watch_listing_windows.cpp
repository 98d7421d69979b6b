// One listing call gives every entry's attributes, size, times and file index, so the polling
// observer's pass costs no open per entry.
#include "pellor_tessel/platform/watch_listing.hpp"
#include "pellor_tessel/platform/windows/win32.hpp"
#include "pellor_tessel/platform/windows/win32_files.hpp"

namespace pellor_tessel::platform {

std::vector<std::pair<std::string, FileStatus>> list_directory_status(
    const std::string& directory) {
  UniqueFd fd = open_directory_nofollow(directory);
  const HANDLE handle = win32::handle_of(fd.get());
  const uint64_t volume = win32::volume_serial(handle);
  std::vector<std::pair<std::string, FileStatus>> entries;
  for (win32::DirectoryEntry& entry : win32::read_directory(handle, directory)) {
    FileStatus status = win32::status_from(entry.attributes, volume, entry.file_id, entry.size,
                                           entry.last_write, true);
    if (entry.change != 0) status.ctime_ns = win32::ns_from_filetime(entry.change);
    entries.emplace_back(std::move(entry.name), status);
  }
  return entries;
}

int64_t birth_time_ns(const std::string&) noexcept {
  // Not needed here and not trustworthy: an NTFS file index carries a sequence number, so a
  // directory made again in place gets another index; a creation time can be carried over to
  // a name made again at once (tunnelling), and Wine makes it up from the change time, which
  // every change in the directory moves.
  return 0;
}

}  // namespace pellor_tessel::platform
