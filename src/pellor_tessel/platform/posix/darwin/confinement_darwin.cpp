// macOS: the resource limits and the system's sandbox with its "pure-computation" profile
// (sandbox_init), which a command-line program may apply to itself: no file system beyond what
// it already holds open, no network, no new processes. The call is deprecated but still offered;
// it is looked up at run time, and the helper refuses to run without it.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/posix/confinement.hpp"

namespace pellor_tessel::platform::confinement {

void close_descriptors_from(int first) noexcept {
  const long last = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (last > 0 && last < 65536 ? last : 65536); ++fd)
    ::close(static_cast<int>(fd));
}

void confine_system_calls() {
  using SandboxInit = int (*)(const char*, uint64_t, char**);
  using SandboxFree = void (*)(char*);
  const auto init = reinterpret_cast<SandboxInit>(::dlsym(RTLD_DEFAULT, "sandbox_init"));
  const auto free_error =
      reinterpret_cast<SandboxFree>(::dlsym(RTLD_DEFAULT, "sandbox_free_error"));
  if (init == nullptr) throw_os_error(ENOSYS, "sandbox_init");
  constexpr uint64_t SANDBOX_NAMED = 1;
  char* error = nullptr;
  if (init("pure-computation", SANDBOX_NAMED, &error) != 0) {
    const std::string text = error ? error : "refused";
    if (error && free_error) free_error(error);
    throw OsError(EPERM, "sandbox_init: " + text, "confinement", "");
  }
}

const char* kind() {
  return "sandbox";
}

}  // namespace pellor_tessel::platform::confinement
