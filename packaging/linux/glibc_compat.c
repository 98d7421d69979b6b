/* Linked into the portable Linux programs only (cmake/linux-portable.cmake).
 *
 * The static C++ runtime's std::random_device calls arc4random when the runtime was built
 * against glibc 2.36 or later, which would make the programs refuse to start on older C
 * libraries although they never use std::random_device. This definition takes precedence over
 * the C library's and draws from the kernel, as glibc's own does. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>

uint32_t arc4random(void) {
  uint32_t value;
  size_t done = 0;
  while (done < sizeof value) {
    ssize_t got = getrandom((char*)&value + done, sizeof value - done, 0);
    if (got > 0) {
      done += (size_t)got;
    } else if (got < 0 && errno != EINTR) {
      abort(); /* no entropy source: never hand out a predictable value */
    }
  }
  return value;
}
