// Text for a terminal: names and messages made safe to print on one console line.
#pragma once

#include <string>
#include <string_view>

namespace pellor_tessel {

// The console form of a path or message: valid UTF-8 in which nothing can start a new line or
// drive the terminal. Tab, line feed and carriage return become \t, \n and \r; other control
// characters and DEL become \xNN; C1 controls, line and paragraph separators and bidirectional
// overrides become \uNNNN; each byte that is not part of valid UTF-8 becomes \xNN (its value is
// always 0x80 or more, so it cannot be confused with an escaped control character).
// Printable text, backslashes included, is unchanged.
std::string console_text(std::string_view bytes);

}  // namespace pellor_tessel
