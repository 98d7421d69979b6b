#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>

#include "pellor_tessel/platform/terminal.hpp"

namespace pellor_tessel::platform {

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

int standard_input() {
  return STDIN_FILENO;
}

std::size_t stderr_columns() {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void keep_interrupts_off_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // SIG_BLOCK adds to the thread's mask, so signals already blocked stay blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace pellor_tessel::platform
