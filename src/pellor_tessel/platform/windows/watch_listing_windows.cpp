// Windows has no directory-relative status query in the platform layer yet: list, then query
// each entry by path.
#include "pellor_tessel/platform/watch_listing.hpp"

namespace pellor_tessel::platform {

std::vector<std::pair<std::string, FileStatus>> list_directory_status(
    const std::string& directory) {
  UniqueFd fd = open_directory_nofollow(directory);
  std::vector<std::pair<std::string, FileStatus>> entries;
  for (const std::string& name : list_directory(fd.get(), directory)) {
    if (const auto st = try_lstat(directory.ends_with('\\') || directory.ends_with('/')
                                      ? directory + name
                                      : directory + "\\" + name))
      entries.emplace_back(name, *st);
  }
  return entries;
}

}  // namespace pellor_tessel::platform
