// Seams for tests that must change a file at a moment no outside process can hit reliably:
// between the walk reading a file's status and the scanner opening it, and between chunks.
// Both are null in normal runs.
#pragma once

#include <cstdint>
#include <string>

namespace pellor_tessel::scan::scanner_hooks {

// Called with the path right before a file produced by the walk is opened.
extern void (*before_open)(const std::string& path);
// Called with the path and the byte count after each chunk read from a file.
extern void (*after_chunk)(const std::string& path, int64_t bytes_read);

}  // namespace pellor_tessel::scan::scanner_hooks
