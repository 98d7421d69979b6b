// Listing a directory together with the status of every entry, for the polling observer,
// which takes such a listing of every watched directory once per interval.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::platform {

// Names and no-follow status of the entries of a directory opened without following a final
// link ("." and ".." excluded); entries that vanish meanwhile are left out. Throws OsError
// when the directory itself cannot be opened or read.
std::vector<std::pair<std::string, FileStatus>> list_directory_status(const std::string& directory);

}  // namespace pellor_tessel::platform
