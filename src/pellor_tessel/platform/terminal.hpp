// The console the program writes to and reads from: whether a stream is a terminal and how
// wide it is, the standard input's descriptor, and keeping display threads out of the way of
// interrupts.
#pragma once

#include <cstddef>

namespace pellor_tessel::platform {

// Whether the standard error stream is an interactive terminal (not a pipe or a file).
bool stderr_is_terminal();
// Whether the standard input stream is an interactive terminal.
bool stdin_is_terminal();
// The platform descriptor of standard input, for read_some and fstat; owned by the process,
// never closed.
int standard_input();
// Width of the terminal behind standard error in columns; 0 when unknown.
std::size_t stderr_columns();
// Leaves interrupts (Ctrl-C, termination) to the other threads: a thread that only draws on
// the console calls it first, so the signal reaches a thread whose waiting it must cut short.
void keep_interrupts_off_this_thread();

}  // namespace pellor_tessel::platform
