// Whole-file reads with a size bound, for every file the program reads back (keyring, feed
// documents and state, last-scan summary, vault records): the size is tested before reading
// and the read stops one byte past the bound, so a file that grows meanwhile cannot exhaust
// memory.
#pragma once

#include <cstddef>
#include <string>

namespace pellor_tessel {

struct BoundedRead {
  std::string bytes;       // the content, when not too large (empty otherwise)
  bool too_large = false;  // larger than the bound, by its size or by what was read
};

// Reads the file at path (links followed, never waiting on a FIFO). Throws OsError.
BoundedRead read_bounded_file(const std::string& path, std::size_t bound);
// Reads the rest of an open file. Throws OsError naming path_for_errors.
BoundedRead read_bounded_fd(int fd, const std::string& path_for_errors, std::size_t bound);

}  // namespace pellor_tessel
