#include <sys/ioctl.h>
#include <unistd.h>

#include "pellor_tessel/platform/terminal.hpp"

namespace pellor_tessel::platform {

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

std::size_t stderr_columns() {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace pellor_tessel::platform
