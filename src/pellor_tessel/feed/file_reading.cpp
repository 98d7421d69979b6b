/*
 * Reads a whole file into memory under a byte limit that is applied twice, to the size the system
 * reports and to the bytes that really arrive.
 */
#include "pellor_tessel/feed/file_reading.hpp"

#include <algorithm>

#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::feed {

namespace {
constexpr std::size_t READ_CHUNK = 65536;
}

BoundedRead read_bounded_file(const std::string& path, std::size_t bound) {
  BoundedRead result;
  platform::UniqueFd fd = platform::open_read(path);
  const platform::FileStatus status = platform::fstat(fd.get(), path);
  if (status.size > 0 && static_cast<std::size_t>(status.size) > bound) {
    result.too_large = true;
    return result;
  }
  std::string buffer(READ_CHUNK, '\0');
  // The extra byte tells an exact fit from an overrun: with a bound of 10, a 10-byte file ends at
  // 10, while 11 bytes use up the allowance and are reported as too large.
  std::size_t allowance = bound + 1;
  while (allowance > 0) {
    const std::size_t n =
        platform::read_some(fd.get(), buffer.data(), std::min(READ_CHUNK, allowance), path);
    if (n == 0) break;
    result.bytes.append(buffer.data(), n);
    allowance -= n;
  }
  if (result.bytes.size() > bound) {
    result.too_large = true;
    result.bytes.clear();
  }
  return result;
}

std::string os_reason(const OsError& error) {
  return OsError(error.err(), "").what();
}

}  // namespace pellor_tessel::feed
