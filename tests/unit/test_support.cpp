/*
 * Gives tests scratch directories, whole-file reads and writes, environment changes and small
 * process tools that work alike on POSIX and Windows. Several probes find out what the host really
 * does by trying it inside a fresh TempDir, then keep the answer in a function-local static, so
 * the disk is touched on the first call only. Helpers for FIFOs, signals and child processes
 * record a test failure on Windows, so a test should ask the matching predicate first. Paths
 * travel as UTF-8 strings and are converted just before a standard library or wide Windows call.
 */
#include "test_support.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <stdexcept>

#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/platform.hpp"

#ifdef _WIN32
#include <windows.h>
// Headers that need windows.h before them.
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace pellor_tessel::testing {
namespace {

bool windows() {
  return host_path_style() == PathStyle::Windows;
}

// Going through u8string marks the bytes as UTF-8. A path built from a plain std::string on
// Windows would be read in the active code page and garble non-ASCII names.
std::filesystem::path fs_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The first variable that is set wins, in the order listed. The result is made absolute so that it
// still names the same place if a test changes the working directory.
std::string temporary_base() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    // A Unix TMPDIR means nothing to a Windows program.
    if (windows() && std::string(name) == "TMPDIR") continue;
    if (auto base = platform::get_env(name)) return absolute_path(*base);
  }
  return windows() ? absolute_path("\\") : "/tmp";
}

}  // namespace

TempDir::TempDir() {
  const std::string base = temporary_base();
  // Only a name that is already taken leads to another try; other errors leave at once. Attempts 0
  // to 100 may collide and go on, and a collision at attempt 101 is thrown.
  for (int attempt = 0;; ++attempt) {
    path_ = join_path(
        base, "pt-unit-" + platform::random_text(6, "abcdefghijklmnopqrstuvwxyz0123456789"));
    try {
      // Creation itself is the test for uniqueness: EEXIST reports a clash, so no gap opens
      // between checking a name and claiming it.
      platform::make_directory(path_, 0700);
      return;
    } catch (const platform::OsError& e) {
      if (e.err() != EEXIST || attempt > 100) throw;
    }
  }
}

TempDir::~TempDir() {
  // There is no current test when a TempDir dies outside one, hence the null check. Only failures
  // recorded before this point keep the directory.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info && info->result()->Failed()) return;  // keep the evidence
  if (!windows()) {
    // Restore permissions that tests removed, so cleanup can descend.
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
    (void)std::system(cmd.c_str());
  }
  platform::remove_tree(path_);
}

std::string TempDir::operator/(const std::string& name) const {
  return join_path(path_, name);
}

void write_file(const std::string& path, const std::string& content) {
  // Binary mode keeps newlines as given on Windows, so read_file gets back the same bytes.
  std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(fs_path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // An empty file inserts nothing and sets the fail bit on s, but str() still returns the empty
  // string.
  s << in.rdbuf();
  return s.str();
}

#ifdef _WIN32
namespace {
// Whether the object's access list is the owner-only one the platform layer gives 0600 and
// 0700: protected from inheritance, with entries for the owner alone.
bool owner_only(const std::string& path) {
  const std::filesystem::path wide = fs_path(path);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // owner and dacl point into the block returned through sd, so that block may be freed only after
  // the loop below has finished with them.
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A null list grants access to everyone and an empty one grants it to nobody, so neither counts
  // as owner-only.
  bool only = dacl && ::GetSecurityDescriptorControl(sd, &control, &revision) &&
              (control & SE_DACL_PROTECTED) && dacl->AceCount > 0;
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    // The type is checked before the cast because SidStart is read through the layout of an
    // access-allowed entry. One entry of another type or for another account ends the loop with
    // false.
    only = ::GetAce(dacl, i, &ace) &&
           static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
           ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, owner);
  }
  ::LocalFree(sd);
  return only;
}

// Whether the file system keeps the access list a file is created with: a probe file is made
// with an owner-only list by the system's own calls (not the platform layer's, which the tests
// check) and read back. Wine makes up the list it reports from the file's POSIX mode bits.
bool access_lists_kept() {
  static const bool kept = [] {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    // This first call has no buffer and serves only to learn the size needed.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size ? size : 1);
    const bool have_user =
        size && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    wchar_t* sid = nullptr;
    if (!have_user ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
      return false;
    // A protected list with a single entry that allows this user full file access, which is the
    // shape owner_only accepts.
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
      return false;
    TempDir dir;
    const std::string probe = dir / "probe";
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    // The list applies only to a newly created file, hence CREATE_NEW. Share mode 0 means the
    // handle must be closed before the TempDir can delete the probe.
    const HANDLE file = ::CreateFileW(fs_path(probe).c_str(), GENERIC_WRITE, 0, &security,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ::LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(file);
    return owner_only(probe);
  }();
  return kept;
}
}  // namespace
#endif

// With an owner-only list, 0666 reads as 0600 and 0444 as 0400.
unsigned file_mode(const std::string& path) {
  const unsigned mode = platform::lstat(path).mode;
#ifdef _WIN32
  // Windows keeps a read-only flag and access lists: an owner-only list reads as no group or
  // other bits, as on POSIX systems.
  if (owner_only(path)) return mode & ~077u;
#endif
  return mode;
}

::testing::AssertionResult has_owner_only_mode(const std::string& path, unsigned mode) {
  const auto st = platform::try_lstat(path);
  if (!st) return ::testing::AssertionFailure() << path << " does not exist";
  if (!windows()) {
    if (st->mode == mode) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << path << " has mode 0" << std::oct << st->mode << ", not 0" << mode;
  }
  // Directories keep no read-only flag on Windows.
  if (!st->is_directory() && ((st->mode & 0200) != 0) != ((mode & 0200) != 0))
    return ::testing::AssertionFailure()
           << path << (mode & 0200 ? " is read-only" : " is not read-only");
#ifdef _WIN32
  if (access_lists_kept()) {
    if (!owner_only(path))
      return ::testing::AssertionFailure() << path << " has no owner-only access list";
    return ::testing::AssertionSuccess();
  }
#endif
  // Where access lists are not kept, what remains to check is that the current user can list the
  // directory or open the file.
  try {
    if (st->is_directory())
      platform::list_directory(path);
    else
      platform::open_read_nofollow(path);
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "cannot read " << path << ": " << e.what();
  }
  return ::testing::AssertionSuccess();
}

bool running_on_wine() {
#ifdef _WIN32
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

bool case_sensitive_file_names() {
  // Finding the lower-case probe under its upper-case name means that case is ignored. The answer
  // holds for the file system of the temporary directory.
  static const bool sensitive = [] {
    TempDir dir;
    write_file(dir / "probe", "");
    return !platform::lexists(dir / "PROBE");
  }();
  return sensitive;
}

unsigned set_mode(const std::string& path, unsigned mode) {
  platform::chmod_path(path, mode);
  return file_mode(path);
}

// Predicts what file_mode reports after a mode is set. On Windows 0640 becomes 0666, because the
// owner can write and a group bit is present, while 0600 stays 0600 and 0400 stays 0400.
unsigned kept_mode(unsigned mode) {
  if (!windows()) return mode;
  const unsigned base = (mode & 0200) ? 0666 : 0444;
  return (mode & 077) ? base : base & ~077u;
}

// Provokes the real error to get its text, so expectations need not spell out wording that differs
// between systems. An existing path records a failure and yields an empty string.
std::string missing_path_message(const std::string& path) {
  try {
    platform::lstat(path);
  } catch (const platform::OsError& e) {
    return e.what();
  }
  ADD_FAILURE() << path << " exists";
  return {};
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // Both the C runtime's copy (getenv) and the process environment the platform layer reads.
  const std::filesystem::path wide_name = fs_path(name);
  // Removal is spelled differently in the two calls below: a null pointer for the process
  // environment, an empty string for the C runtime.
  const std::filesystem::path wide_value = fs_path(value ? *value : "");
  ::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr);
  ::_wputenv_s(wide_name.c_str(), value ? wide_value.c_str() : L"");
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

EnvGuard::~EnvGuard() {
  // Undoing in reverse matters when a name was set twice. If A was 1 and was set to 2 and then 3,
  // the saved values are 1 and 2; going backwards restores 2, then 1, whereas going forwards would
  // leave 2.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env(it->first, it->second);
}

void EnvGuard::set(const char* name, const char* value) {
  const char* old = std::getenv(name);
  // The old value is copied before set_env runs, since changing the environment can invalidate the
  // pointer from getenv. A variable that was unset is saved as nullopt and is removed again later.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  set_env(name, value ? std::optional<std::string>(value) : std::nullopt);
}

bool symlinks_supported() {
#ifdef _WIN32
  static const bool supported = [] {
    TempDir dir;
    const std::string link = dir / "probe";
    const std::filesystem::path wide_link = fs_path(link);
    const std::filesystem::path wide_target = fs_path(dir.path());
    ::CreateSymbolicLinkW(
        wide_link.c_str(), wide_target.c_str(),
        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    // Believe what lstat sees: some systems report success and create nothing.
    const auto st = platform::try_lstat(link);
    return st && st->is_link();
  }();
  return supported;
#else
  return true;
#endif
}

void make_symlink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  // Windows fixes whether a link is for a file or a directory when it is created, so the target is
  // looked up first. A missing target gets a file link.
  const auto st = platform::try_lstat(target);
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                      (st && st->is_directory() ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  const bool made = ::CreateSymbolicLinkW(fs_path(link).c_str(), fs_path(target).c_str(), flags);
#else
  const bool made = ::symlink(target.c_str(), link.c_str()) == 0;
#endif
  if (!made) ADD_FAILURE() << "cannot create the symbolic link " << link;
}

bool fifos_supported() {
  return !windows();
}

void make_fifo(const std::string& path) {
#ifdef _WIN32
  ADD_FAILURE() << NO_FIFOS << ": " << path;
#else
  if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "cannot create the FIFO " << path;
#endif
}

bool posix_modes() {
  return !windows();
}

void make_pipe(platform::UniqueFd& read_end, platform::UniqueFd& write_end) {
#ifdef _WIN32
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // A failed assertion returns from this function only; the caller goes on with both ends
  // unchanged.
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  // Windows handles carry 32 significant bits, so narrowing one to int loses nothing.
  read_end = platform::UniqueFd(static_cast<int>(reinterpret_cast<intptr_t>(r)));
  write_end = platform::UniqueFd(static_cast<int>(reinterpret_cast<intptr_t>(w)));
#else
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  read_end = platform::UniqueFd(fds[0]);
  write_end = platform::UniqueFd(fds[1]);
#endif
}

bool interrupts_by_signal() {
  return !windows();
}

void raise_interrupt() {
#ifdef _WIN32
  ADD_FAILURE() << NO_SIGNALS;
#else
  // A handler for SIGINT must be in place, or the default action ends the test program. The
  // handler has run by the time raise returns.
  std::raise(SIGINT);
#endif
}

bool child_processes_supported() {
  return !windows();
}

int run_in_child(const std::function<void()>& body) {
#ifdef _WIN32
  (void)body;
  ADD_FAILURE() << NO_CHILD_PROCESSES;
  return -1;
#else
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (child == 0) {
    // An exception must not escape, or the child would go on running its copy of the test program.
    // Leaving through _exit skips exit handlers and does not flush stdio buffers inherited from
    // the parent. Test failures recorded in the child stay in its own memory.
    try {
      body();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  // A signal that arrives in the parent can interrupt the wait, which is then simply repeated.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Only death by a signal shows in the result: a body that kills itself with SIGKILL gives
  // kill_signal(), while a normal exit gives 0 whatever its code, including the 2 used for an
  // exception.
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
#endif
}

// Ends the process with no destructors, handlers or flushing, as a crash would. Called in the body
// given to run_in_child, it leaves the test program itself running.
void kill_this_process() {
#ifdef _WIN32
  ::TerminateProcess(::GetCurrentProcess(), 9);
#else
  ::kill(::getpid(), SIGKILL);
#endif
}

int kill_signal() {
#ifdef _WIN32
  // Equals the exit code that kill_this_process passes to TerminateProcess.
  return 9;
#else
  return SIGKILL;
#endif
}

}  // namespace pellor_tessel::testing
