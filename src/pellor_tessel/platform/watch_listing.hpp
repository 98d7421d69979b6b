// Listing a directory together with the status of every entry, for the polling observer,
// which takes such a listing of every watched directory once per interval; and the birth time
// by which the watch tells a root made again in place from the original.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::platform {

// Names and no-follow status of the entries of a directory opened without following a final
// link ("." and ".." excluded); entries that vanish meanwhile are left out. Throws OsError
// when the directory itself cannot be opened or read.
std::vector<std::pair<std::string, FileStatus>> list_directory_status(const std::string& directory);

// When the file at path (final link not followed) was created, in nanoseconds since the epoch,
// or 0 where the file system does not record it or the query fails. A directory removed and
// made again can get the old inode number at once; its birth time still differs.
int64_t birth_time_ns(const std::string& path) noexcept;

}  // namespace pellor_tessel::platform
