// Shared helpers for unit tests: a temporary directory that is kept when a test fails, small
// file utilities, and fixtures that differ between systems (environment variables, symbolic
// links, FIFOs), so each test states what it needs and skips where the system lacks it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::testing {

// Creates a fresh directory in the system's temporary directory; removes it at the end unless
// the test failed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with a relative name ("a/b" is two components on every system).
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// Mode bits (& 07777) of a file, not following links. On Windows: the read-only flag as the
// write bits, and an owner-only access list as no group and other bits.
unsigned file_mode(const std::string& path);

// Whether a file or directory has an owner-only mode (0600, 0700, 0400, ...): on POSIX systems
// exactly that mode; on Windows an access list for the owner alone and the read-only flag for
// the write bit. Where the system does not keep the access list it was given but makes one up
// from its own permission bits (Wine), the list proves nothing: there the object must exist and
// be readable by us, and the read-only flag must match.
::testing::AssertionResult has_owner_only_mode(const std::string& path, unsigned mode);

// Gives a file the mode and returns the mode the system then reports: the same on POSIX
// systems; on Windows what its read-only flag and access list make of it.
unsigned set_mode(const std::string& path, unsigned mode);
// The mode a file given this mode reports: itself on POSIX systems; on Windows 0666 or 0444
// (read-only), without group and other bits when the mode has none (an owner-only list).
unsigned kept_mode(unsigned mode);
// The platform's message for a path that does not exist ("PATH: No such file or directory"
// on POSIX systems, the system's own words on Windows).
std::string missing_path_message(const std::string& path);

// Sets (or with nullopt removes) an environment variable of this process.
void set_env(const std::string& name, const std::optional<std::string>& value);

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();
  void set(const char* name, const char* value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Whether this system lets an unprivileged test create symbolic links (Windows without
// developer mode does not, and Wine only pretends to).
bool symlinks_supported();
// Creates a symbolic link at link pointing to target; fails the test when it cannot.
void make_symlink(const std::string& target, const std::string& link);
// Whether names that differ only in case are different files here (not on Windows, nor on a
// case-folding macOS volume).
bool case_sensitive_file_names();
// Whether the tests run on Wine rather than Windows (for what Wine cannot emulate).
bool running_on_wine();
// Whether named pipes can be made in the file system (FIFOs; not on Windows).
bool fifos_supported();
void make_fifo(const std::string& path);
// Whether the system keeps POSIX permission bits (Windows keeps only a read-only flag).
bool posix_modes();

// A pipe in the platform's descriptors (a CRT-free HANDLE pair on Windows).
void make_pipe(platform::UniqueFd& read_end, platform::UniqueFd& write_end);
// Whether a test can deliver an interrupt to its own process (SIGINT; Windows delivers
// Ctrl-C as a console event only a console can send).
bool interrupts_by_signal();
void raise_interrupt();

// Whether a test can run part of itself in a child process it then finds killed (fork; not
// on Windows).
bool child_processes_supported();
// Runs body in a forked child process and returns the signal that ended the child, or 0 when
// it exited.
int run_in_child(const std::function<void()>& body);
// Ends this process at once, as SIGKILL does: no handler, no clean-up.
void kill_this_process();
// The signal run_in_child reports for kill_this_process.
int kill_signal();

inline constexpr const char* NO_SYMLINKS = "this system cannot create symbolic links here";
inline constexpr const char* NO_FIFOS = "this system has no FIFOs in the file system";
inline constexpr const char* NO_SIGNALS =
    "this system delivers Ctrl-C as a console event, which a test cannot send to itself";
inline constexpr const char* NO_CHILD_PROCESSES = "this system cannot fork a test process";
inline constexpr const char* NO_POSIX_MODES = "this system keeps no POSIX permission bits";

}  // namespace pellor_tessel::testing
