// A confined helper process: a copy of this program started for one kind of work that must not
// run in the main process (parsing untrusted containers). The parent talks to it over one
// channel and hands it open files one at a time; the helper, once confined, can do nothing but
// compute, read the files it was given, and write to its channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pellor_tessel::platform {

struct HelperLimits {
  uint64_t address_space_bytes = 0;  // 0: unbounded
  uint64_t cpu_seconds = 0;          // over the helper's whole life; 0: unbounded
};

// How a helper ended, as the parent saw it.
struct HelperEnd {
  enum class Kind { Exited, Confinement, CpuLimit, Killed, Crashed, Unknown };
  Kind kind = Kind::Unknown;
  int code = 0;  // exit status or signal number
  // "exited with status 3", "stopped by its confinement (signal 31)", ...
  std::string describe() const;
};

// The parent's side. Move-only; the destructor kills and reaps a helper still running.
class HelperProcess {
 public:
  HelperProcess() = default;
  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&& other) noexcept;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess();

  // Starts `executable` with `arguments` (argv[1] on), the channel as its standard input, the
  // null device as its output and error streams, no other open file, and only `environment`
  // ("NAME=value" entries) as its environment. Throws OsError.
  static HelperProcess start(const std::string& executable,
                             const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment,
                             const HelperLimits& limits);

  bool started() const;
  // Sends one message together with a duplicate of the open file `fd` for the helper; false when
  // the helper is gone.
  bool send_with_file(const void* data, std::size_t size, int fd);
  // Up to `size` bytes the helper wrote; 0 when it closed the channel or ended. Waits; throws
  // Interrupted on Ctrl-C (the helper keeps running; the caller decides).
  std::size_t receive(void* buffer, std::size_t size);
  // Ends the helper, killing it first when `kill` is set or it does not end by itself once its
  // channel is closed, and says how it ended.
  HelperEnd finish(bool kill);

 private:
  struct State;
  State* state_ = nullptr;
};

// The helper's side. The channel is its standard input.

// Leaves the process with nothing but its channel and the calls that computing, reading the
// files it is given and writing to the channel need: no file system, no network, no new
// processes, address space and CPU time bounded. Throws OsError when that cannot be had; the
// helper must then stop.
void confine_helper(const HelperLimits& limits);
// Receives one message from the parent and the file sent with it (-1 when none): the number of
// bytes, 0 when the parent closed the channel. Throws OsError.
std::size_t helper_receive(void* buffer, std::size_t size, int* file);
// Writes all bytes to the parent; false when the channel is closed.
bool helper_send(const void* data, std::size_t size);
// Reads up to size bytes of the file at offset; 0 at its end. Throws OsError.
std::size_t read_file_at(int fd, void* buffer, std::size_t size, int64_t offset);
// CPU time the calling process has used, in milliseconds.
uint64_t process_cpu_milliseconds();
// The confinement test: tries what `what` names ("open:PATH" reads the file into *contents;
// "connect:ADDRESS:PORT" connects over TCP to an IPv4 address). The error text when it was
// refused, empty when it worked.
std::string helper_probe(const std::string& what, std::string* contents);
// What the confinement of this system is, in a few words (for diagnostics and tests).
const char* helper_confinement_kind();

}  // namespace pellor_tessel::platform
