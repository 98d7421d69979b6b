/*
 * Reads a descriptor to its end into one string and gives up once the content proves larger than
 * the bound.
 */
#include "pellor_tessel/core/bounded_read.hpp"

#include <algorithm>

#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel {

namespace {
constexpr std::size_t READ_CHUNK = 65536;
}

BoundedRead read_bounded_fd(int fd, const std::string& path, std::size_t bound) {
  BoundedRead result;
  const platform::FileStatus status = platform::fstat(fd, path);
  if (status.size > 0 && static_cast<std::size_t>(status.size) > bound) {
    result.too_large = true;
    return result;
  }
  // Read straight into the result, sized from the status and grown only if the file grew.
  std::string& bytes = result.bytes;
  // The extra byte tells a file of exactly bound bytes, which is accepted, from a longer one.
  const std::size_t limit = bound + 1;
  // One byte more than the reported size leaves room for the read that finds the end. With size 10
  // and bound 100 the buffer has 11 bytes, and the second read returns 0 without any growth.
  bytes.resize(std::min(limit, static_cast<std::size_t>(std::max<int64_t>(status.size, 0)) + 1));
  std::size_t used = 0;
  while (used < limit) {
    if (used == bytes.size()) bytes.resize(std::min(limit, std::max(used * 2, used + READ_CHUNK)));
    const std::size_t n = platform::read_some(fd, bytes.data() + used, bytes.size() - used, path);
    if (n == 0) break;
    used += n;
  }
  bytes.resize(used);
  if (used > bound) {
    result.too_large = true;
    bytes.clear();
  }
  return result;
}

BoundedRead read_bounded_file(const std::string& path, std::size_t bound) {
  platform::UniqueFd fd = platform::open_read(path);
  return read_bounded_fd(fd.get(), path, bound);
}

}  // namespace pellor_tessel
