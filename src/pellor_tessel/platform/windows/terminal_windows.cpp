#include <windows.h>

#include "pellor_tessel/platform/terminal.hpp"
#include "pellor_tessel/platform/windows/win32.hpp"

namespace pellor_tessel::platform {

bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool stdin_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

int standard_input() {
  return win32::fd_of(GetStdHandle(STD_INPUT_HANDLE));
}

std::size_t stderr_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

// Console control events are delivered on a thread of their own; nothing to do.
void keep_interrupts_off_this_thread() {}

}  // namespace pellor_tessel::platform
