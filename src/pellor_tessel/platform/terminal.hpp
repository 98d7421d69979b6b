// The console the program writes to: whether a stream is a terminal and how wide it is.
#pragma once

#include <cstddef>

namespace pellor_tessel::platform {

// Whether the standard error stream is an interactive terminal (not a pipe or a file).
bool stderr_is_terminal();
// Width of the terminal behind standard error in columns; 0 when unknown.
std::size_t stderr_columns();

}  // namespace pellor_tessel::platform
