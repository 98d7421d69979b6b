// Bounded whole-file reads for the feed's own files (keyring, installed document, state):
// the size is tested before reading and the read stops one byte past the bound, so a file
// that grows meanwhile cannot exhaust memory.
#pragma once

#include <cstddef>
#include <string>

#include "pellor_tessel/core/errors.hpp"

namespace pellor_tessel::feed {

struct BoundedRead {
  std::string bytes;       // the content, when not too large
  bool too_large = false;  // larger than the bound, by its size or by what was read
};

// Reads the file at path (links followed, never waiting on a FIFO). Throws OsError.
BoundedRead read_bounded_file(const std::string& path, std::size_t bound);

// The system's description of an OS failure without the path ("[Errno 2] No such file or
// directory").
std::string os_reason(const OsError& error);

}  // namespace pellor_tessel::feed
