// The console the program writes to: whether a stream is a terminal and how wide it is, and
// keeping display threads out of the way of interrupts.
#pragma once

#include <cstddef>

namespace pellor_tessel::platform {

// Whether the standard error stream is an interactive terminal (not a pipe or a file).
bool stderr_is_terminal();
// Width of the terminal behind standard error in columns; 0 when unknown.
std::size_t stderr_columns();
// Leaves interrupts (Ctrl-C, termination) to the other threads: a thread that only draws on
// the console calls it first, so the signal reaches a thread whose waiting it must cut short.
void keep_interrupts_off_this_thread();

}  // namespace pellor_tessel::platform
