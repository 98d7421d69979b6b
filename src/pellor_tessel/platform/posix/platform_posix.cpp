/*
 * Carries out requests about files, directories, locks, signals and the host through POSIX calls,
 * and hands descriptors back as owning UniqueFd objects. Many failures become exceptions that
 * carry the error number and a path, while others are reported in the result. Several path
 * operations have a counterpart that takes an open directory and a name, which keeps working on
 * the same directory even if its path is renamed meanwhile. The signal handlers share one flag
 * with interrupt_requested and clear_interrupt, and calls cut short by a signal go through
 * check_interrupt or simply retry. wake_thread has no effect until install_interrupt_handlers has
 * run.
 */
#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/platform/posix/kernel.hpp"

namespace pellor_tessel::platform {
namespace {

// Times beyond what 64-bit nanoseconds hold (after 2262) saturate instead of overflowing.
int64_t timespec_ns(const struct timespec& ts) {
  // Both steps are checked, because the product may fit while the sum does not. INT64_MAX is
  // 9223372036.854775807 seconds: 9223372037 s overflows in the multiplication, 9223372036 s with
  // 900000000 ns only in the addition.
  int64_t ns = 0;
  if (__builtin_mul_overflow(int64_t(ts.tv_sec), int64_t(1000000000), &ns) ||
      __builtin_add_overflow(ns, int64_t(ts.tv_nsec), &ns)) {
    // The nanosecond part is not negative, so the sign of the seconds alone tells which end was
    // passed.
    ns = ts.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

// Shared by the status functions, so that they all fill the fields alike. Whether a link shows up
// as Symlink or as its target depends on the call that filled st: lstat and fstatat with
// AT_SYMLINK_NOFOLLOW report the link itself, stat its target.
FileStatus from_stat(const struct stat& st) {
  FileStatus s;
  if (S_ISREG(st.st_mode))
    s.kind = FileKind::Regular;
  else if (S_ISDIR(st.st_mode))
    s.kind = FileKind::Directory;
  else if (S_ISLNK(st.st_mode))
    s.kind = FileKind::Symlink;
  else
    s.kind = FileKind::Other;
  // An inode number is unique only within its device, so two statuses mean the same file only if
  // both fields agree.
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
#ifdef __APPLE__
  s.mtime_ns = timespec_ns(st.st_mtimespec);
  s.ctime_ns = timespec_ns(st.st_ctimespec);
#else
  s.mtime_ns = timespec_ns(st.st_mtim);
  s.ctime_ns = timespec_ns(st.st_ctim);
#endif
  // Keeps the permission bits with setuid, setgid and sticky, and drops the type bits already
  // turned into kind: 0100644 becomes 0644.
  s.mode = static_cast<uint32_t>(st.st_mode & 07777);
  return s;
}

// Nanoseconds since the epoch as a timespec (negative times round towards the past).
void split_ns(int64_t ns, struct timespec* ts) {
  // Division truncates towards zero, so a negative time leaves a negative remainder, which the
  // kernel rejects in tv_nsec. For ns = -1 this gives sec 0 and rem -1, corrected below to sec -1
  // and rem 999999999.
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  ts->tv_sec = static_cast<time_t>(sec);
  ts->tv_nsec = static_cast<long>(rem);
}

// Once set, the flag stays set until clear_interrupt, so a signal that arrives between two checks
// is not lost.
std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) {
  // Storing the flag is all that is done here: a handler can run in the middle of an allocation or
  // while a lock is held, so it must not allocate, lock or throw.
  g_interrupted.store(true);
}

// Sent to a thread only to end the system call it waits in; the handler has nothing to do.
constexpr int WAKE_SIGNAL = SIGURG;
// The empty body still matters. SIGURG is ignored by default, and an ignored signal does not end a
// system call; one that is caught does, with EINTR.
extern "C" void on_wake(int) {}

}  // namespace

void UniqueFd::reset() {
  // A negative number means that nothing is owned. Setting -1 afterwards makes a second reset
  // harmless; otherwise it could close an unrelated file that had since been given the same
  // number.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileStatus lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw_os_error(path);
  return from_stat(st);
}

FileStatus stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_os_error(path);
  return from_stat(st);
}

FileStatus fstat(int fd, const std::string& path_for_errors) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error(path_for_errors);
  return from_stat(st);
}

// The error number is written only on failure; on success *err keeps its old value, so look at the
// result first.
std::optional<FileStatus> try_lstat(const std::string& path, int* err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  return from_stat(st);
}

bool lexists(const std::string& path) {
  struct stat st;
  // A dangling link counts as existing. Any failure of lstat gives false, so a parent directory
  // that may not be searched looks the same as a missing name.
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {
// Opens read-only without waiting for a FIFO writer, then switches to blocking reads; an
// invalid UniqueFd with errno set on failure.
UniqueFd try_open_nonblocking(int dir_fd, const char* name, int extra) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra);
  if (fd < 0) return UniqueFd();
  const int flags = ::fcntl(fd, F_GETFL);
  // Left non-blocking, a FIFO whose writer is still silent would fail with EAGAIN, which read_some
  // throws as an error instead of waiting.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return UniqueFd(fd);
}

UniqueFd open_nonblocking(int dir_fd, const std::string& name, int extra,
                          const std::string& path_for_errors) {
  UniqueFd fd = try_open_nonblocking(dir_fd, name.c_str(), extra);
  if (!fd.valid()) throw_os_error(path_for_errors);
  return fd;
}
}  // namespace

UniqueFd open_read_nofollow(const std::string& path) {
  // O_NOFOLLOW covers only the last component: a link there fails, while links in the directories
  // before it are still followed.
  return open_nonblocking(AT_FDCWD, path, O_NOFOLLOW, path);
}
UniqueFd open_read(const std::string& path) {
  return open_nonblocking(AT_FDCWD, path, 0, path);
}

UniqueFd open_directory_nofollow(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_os_error(path);
  return UniqueFd(fd);
}

std::vector<std::string> list_directory(int dir_fd, const std::string& path_for_errors) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and the caller keeps dir_fd. Both share one read position, hence the rewind below: without it
  // a second listing through the same dir_fd would begin where the first ended and come back
  // empty.
  const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) throw_os_error(path_for_errors);
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(dup_fd);
    throw_os_error(err, path_for_errors);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and sets errno only for the error, so
    // errno has to be zero before each call.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (!entry) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) throw_os_error(err, path_for_errors);
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> list_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(path);
  // The overload called next works on its own duplicate, so the descriptor opened here must be
  // closed separately, also when that call throws.
  UniqueFd owned(fd);
  return list_directory(fd, path);
}

UniqueFd create_exclusive(const std::string& path, uint32_t mode) {
  // O_EXCL makes an existing name an error (EEXIST), even a dangling link, so success means that
  // this call created the file. The umask may take bits away from mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) throw_os_error(path);
  return UniqueFd(fd);
}

UniqueFd open_append_create(const std::string& path, uint32_t mode, bool nofollow) {
  // With O_APPEND the kernel moves to the end of the file before each write, so several writers do
  // not overwrite each other at a stale position. The mode applies only if the file is created
  // now.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0),
             static_cast<mode_t>(mode));
  if (fd < 0) throw_os_error(path);
  return UniqueFd(fd);
}

std::size_t read_some(int fd, void* buffer, std::size_t size, const std::string& path_for_errors) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    // Fewer bytes than asked for is normal, and 0 for a non-zero size means the end of the file; a
    // caller that needs an exact amount must loop.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_os_error(path_for_errors);
    // A read that waited (a FIFO, a terminal) ended early: give way to an interrupt.
    check_interrupt();
  }
}

void write_all(int fd, const void* data, std::size_t size, const std::string& path_for_errors) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      // Retried without check_interrupt, unlike in read_some, so an interrupt does not stop the
      // output halfway here.
      if (errno == EINTR) continue;
      throw_os_error(path_for_errors);
    }
    // Without this, a write that accepts nothing would leave size unchanged and the loop would
    // never end. After a partial write it goes on with the rest: 4 of 10 bytes written leaves p 4
    // further on and size 6.
    if (n == 0) throw_os_error(EIO, path_for_errors);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void fsync_fd(int fd, const std::string& path_for_errors) {
  if (kernel::flush_to_storage(fd) != 0) throw_os_error(path_for_errors);
}

void fsync_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened, for example one without read permission, is skipped
  // silently; the flush is then simply not done. EINVAL below is also accepted, as file systems
  // that cannot sync a directory answer with it.
  if (fd < 0) return;
  UniqueFd owned(fd);
  if (kernel::flush_to_storage(fd) != 0 && errno != EINVAL) throw_os_error(path);
}

void fsync_directory_fd(int dir_fd, const std::string& path_for_errors) {
  if (::fsync(dir_fd) != 0 && errno != EINVAL) throw_os_error(path_for_errors);
}

void rename_path(const std::string& from, const std::string& to) {
  // An existing file at the target is replaced in one step, so other processes see either the old
  // or the new one. Both names go into the error, since either may be the cause.
  if (::rename(from.c_str(), to.c_str()) != 0) throw OsError(errno, from, to);
}

void link_path(const std::string& existing, const std::string& new_path) {
  // linkat without AT_SYMLINK_FOLLOW links the name itself, never a link's target.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_path.c_str(), 0) != 0)
    throw OsError(errno, existing, new_path);
}

void unlink_path(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throw_os_error(path);
}

void make_directory(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) throw_os_error(path);
}

void make_directories(const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw_os_error(EEXIST, path);
  }
  const std::size_t slash = path.find_last_of('/');
  // Parents are made first. For "a/b/c" with only "a" present, the calls go down to "a", which
  // returns at once, then create "a/b" and "a/b/c". With slash at 0 the parent is the root, which
  // needs no creating.
  if (slash != std::string::npos && slash > 0) make_directories(path.substr(0, slash));
  // EEXIST is accepted because another process may have made the directory since the check above,
  // or because of a trailing slash: for "a/b/" the recursion has already made "a/b". As a plain
  // file also gives EEXIST, the stat that follows confirms that a directory is there.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(path);
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw_os_error(ENOTDIR, path);
}

void chmod_path(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw_os_error(path);
}

bool try_chmod(const std::string& path, uint32_t mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

void remove_tree(const std::string& path) noexcept {
  struct stat st;
  // lstat matters here: a link to a directory is seen as a link and unlinked, so the tree it
  // points to is not emptied.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    try {
      // The names are all read before the first removal, so deleting does not disturb the listing.
      // If listing throws, the remaining entries stay, the rmdir below fails on the non-empty
      // directory, and the caller is not told.
      for (const auto& name : list_directory(path)) remove_tree(path + "/" + name);
    } catch (...) {
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

bool remove_empty_directory(const std::string& path) noexcept {
  return ::rmdir(path.c_str()) == 0;  // refuses a link (ENOTDIR) and a non-empty directory
}

void set_file_times_ns(const std::string& path, int64_t atime_ns, int64_t mtime_ns) {
  struct timespec times[2];
  split_ns(atime_ns, &times[0]);
  split_ns(mtime_ns, &times[1]);
  // The order is fixed by the call: access time first, modification time second. For a link, its
  // own times are set, not those of its target.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw_os_error(path);
}

bool try_lock_exclusive(int fd) {
  while (true) {
    // False means the lock was not obtained, whether another holder has it or flock failed
    // otherwise. The lock belongs to the open file, so duplicates of the descriptor share it, and
    // it lasts until unlock or until the last of them is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void lock_shared(int fd, const std::string& path_for_errors) {
  // Waits for as long as an exclusive holder remains. The handlers are installed without
  // SA_RESTART, so a signal ends the wait with EINTR and the interrupt check gets its turn; if
  // that returns, the wait starts again.
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) throw_os_error(path_for_errors);
    check_interrupt();
  }
}

void unlock(int fd) noexcept {
  ::flock(fd, LOCK_UN);
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes reports success only by returning 1. A failure must throw, as the buffer would
  // otherwise go out with its initial zero bytes as if they were random.
  if (count &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string executable_path() {
  return resolve_path(kernel::executable_file());
}

std::string resolve_path(const std::string& path) {
  // With a null buffer realpath allocates the result itself, which is why it is released with
  // free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved) {
    std::string out(resolved);
    std::free(resolved);
    return out;
  }
  // Resolve the longest existing prefix and keep the missing tail as written.
  const std::size_t slash = path.find_last_of('/');
  // Ends the recursion: a missing name without a slash, or directly below the root, is returned as
  // written, so a relative path can stay relative. For "/tmp/new/file" where only /tmp exists,
  // "/file" and then "/new" are split off, /tmp is resolved, and both are appended again.
  if (slash == std::string::npos || slash == 0) return path;
  return resolve_path(path.substr(0, slash)) + path.substr(slash);
}

std::string current_directory() {
  std::vector<char> buf(4096);
  while (true) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) throw_os_error(".");
    // ERANGE only says that the buffer is too small, so it is doubled (4096, 8192 and so on) until
    // the path fits.
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset, so home_directory ignores an empty HOME.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string home_directory() {
  if (auto home = get_env("HOME")) return *home;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 even if the user has no entry and then leaves result null, so both must
  // be checked; pw points into buf, which has to outlive its use.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && pw.pw_dir)
    return pw.pw_dir;
  return "/";
}

HostInfo host_info() {
  HostInfo h;
  // Host names are at most 255 bytes everywhere (HOST_NAME_MAX is 64 on Linux, absent on macOS).
  char name[256 + 1] = {};
  // The call is told one byte less than the zeroed array holds, so the name is terminated even if
  // the system cuts it short.
  if (::gethostname(name, sizeof name - 1) == 0) {
    h.hostname = name;
  } else {
    h.hostname = "unknown";
  }
  struct utsname u;
  if (::uname(&u) == 0) {
    h.system = u.sysname;
    h.release = u.release;
    h.version = u.version;
    h.machine = u.machine;
  }
  return h;
}

std::string system_name() {
  struct utsname u;
  if (::uname(&u) == 0) return u.sysname;
  return "";
}

int process_id() {
  return static_cast<int>(::getpid());
}

std::string default_search_path() {
  // The size returned includes the terminating null: "/bin:/usr/bin" has 13 characters and gives
  // 14. The string is made that long for the second call and then cut back by one.
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n > 0) {
    std::string out(n, '\0');
    ::confstr(_CS_PATH, out.data(), n);
    out.resize(n - 1);
    return out;
  }
  return "/bin:/usr/bin";
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  // The check for a regular file is needed because on a directory X_OK means permission to search
  // it, so a directory would pass as a program.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> words;
  words.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
  return words;
}

void install_interrupt_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns early so the flag is seen
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // The rest of sa is reused, so the wake signal also goes without SA_RESTART; with it the kernel
  // would resume some waits and wake_thread would have no effect on them.
  sa.sa_handler = on_wake;
  ::sigaction(WAKE_SIGNAL, &sa, nullptr);
}

bool interrupt_requested() {
  // Relaxed order is enough, as the flag stands alone: no other data is published through it.
  return g_interrupted.load(std::memory_order_relaxed);
}
void clear_interrupt() {
  g_interrupted.store(false);
}

std::optional<FileStatus> try_lstat_at(int dir_fd, const char* name, int* err) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (err) *err = errno;
    return std::nullopt;
  }
  return from_stat(st);
}

UniqueFd try_open_read_nofollow_at(int dir_fd, const char* name, int* err) {
  // The descriptor stays non-blocking, unlike one from open_nonblocking, so a FIFO with a silent
  // writer yields EAGAIN rather than a wait. For regular files this makes no difference.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid() && err) *err = errno;
  return fd;
}

void wake_thread(std::thread::native_handle_type thread) {
  struct sigaction current;
  // The signal is sent only while on_wake is the handler, since under the default action it would
  // be ignored and wake nothing. The thread must not have been joined yet, or its handle is no
  // longer valid.
  if (::sigaction(WAKE_SIGNAL, nullptr, &current) == 0 && current.sa_handler == on_wake)
    ::pthread_kill(thread, WAKE_SIGNAL);
}

std::size_t path_bytes_limit() {
  return PATH_MAX;
}

bool on_generated_file_system(int fd) {
  return kernel::on_generated_file_system(fd);
}

// A SIGINT or SIGTERM sent to the process then goes to a thread that has not blocked it, and ends
// the wait there. Threads started from this one inherit the mask; WAKE_SIGNAL is not in it, so
// wake_thread still reaches them.
void block_interrupts_in_this_thread() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {
// Without O_NOFOLLOW, so open_directory accepts a link to a directory; open_directory_at adds the
// flag and refuses one.
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
}  // namespace

UniqueFd open_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), DIRECTORY_FLAGS);
  if (fd < 0) throw_os_error(path);
  return UniqueFd(fd);
}

UniqueFd open_directory_at(int dir_fd, const std::string& name,
                           const std::string& path_for_errors) {
  const int fd = ::openat(dir_fd, name.c_str(), DIRECTORY_FLAGS | O_NOFOLLOW);
  if (fd >= 0) return UniqueFd(fd);
  // Kept in a variable because the fstatat below may overwrite errno. A link is then reported as
  // ELOOP everywhere, while a plain file stays ENOTDIR, so callers can tell the two apart.
  int err = errno;
  // Some systems say "not a directory" for a link opened with O_NOFOLLOW | O_DIRECTORY.
  struct stat st;
  if (err == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    err = ELOOP;
  throw_os_error(err, path_for_errors);
}

UniqueFd open_read_at_nofollow(int dir_fd, const std::string& name,
                               const std::string& path_for_errors) {
  return open_nonblocking(dir_fd, name, O_NOFOLLOW, path_for_errors);
}

UniqueFd create_exclusive_at(int dir_fd, const std::string& name, uint32_t mode,
                             const std::string& path_for_errors) {
  const int fd =
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               static_cast<mode_t>(mode));
  if (fd < 0) throw_os_error(path_for_errors);
  return UniqueFd(fd);
}

void link_at(int dir_fd, const std::string& existing_name, const std::string& new_name,
             const std::string& path_for_errors) {
  // Without AT_SYMLINK_FOLLOW the name itself is linked, never a link's target.
  if (::linkat(dir_fd, existing_name.c_str(), dir_fd, new_name.c_str(), 0) != 0)
    throw_os_error(path_for_errors);
}

UniqueFd try_create_unnamed_at(int dir_fd, uint32_t mode, const std::string& path_for_errors) {
#ifdef O_TMPFILE
  // Creates a file in the directory without a name; unless link_unnamed_at gives it one, it
  // vanishes when its last descriptor is closed, so a crash leaves nothing behind. An invalid
  // result tells the caller that this way is not available, while other errors throw.
  const int fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    // Refused by the file system (or by a kernel that predates the flag, which then sees a
    // directory opened for writing): the caller names its temporary instead.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return UniqueFd();
    throw_os_error(path_for_errors);
  }
  UniqueFd owned(fd);
  // The file is given its name through /proc; where /proc is not mounted it could never get
  // one (the flag that links a descriptor directly needs a capability the program lacks).
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // Returning here closes owned, and the nameless file goes with it.
  if (::access(proc.c_str(), F_OK) != 0) return UniqueFd();
  return owned;
#else
  (void)dir_fd;
  (void)mode;
  (void)path_for_errors;
  return UniqueFd();
#endif
}

void link_unnamed_at(int fd, int dir_fd, const std::string& new_name,
                     const std::string& path_for_errors) {
#ifdef O_TMPFILE
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is a link to the open file, so AT_SYMLINK_FOLLOW is needed to link the file
  // rather than that entry. An existing new_name is not replaced but fails with EEXIST.
  if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, new_name.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
  const int err = errno;
  // ENOENT can mean that the /proc entry is missing, so the descriptor is tried directly. If that
  // fails too, the first error is the one reported, which is why it was saved.
  if (err == ENOENT && ::linkat(fd, "", dir_fd, new_name.c_str(), AT_EMPTY_PATH) == 0) return;
  throw_os_error(err, path_for_errors);
#else
  (void)fd;
  (void)dir_fd;
  (void)new_name;
  throw_os_error(EOPNOTSUPP, path_for_errors);
#endif
}

void unlink_at(int dir_fd, const std::string& name, const std::string& path_for_errors) {
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) throw_os_error(path_for_errors);
}

bool make_directory_at(int dir_fd, const std::string& name, uint32_t mode,
                       const std::string& path_for_errors) {
  if (::mkdirat(dir_fd, name.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  // False means only that the name is taken, perhaps by a file or a link; a caller that needs a
  // directory still has to open or check it.
  if (errno == EEXIST) return false;
  throw_os_error(path_for_errors);
}

void rename_at(int dir_fd, const std::string& from_name, const std::string& to_name,
               const std::string& path_for_errors) {
  if (::renameat(dir_fd, from_name.c_str(), dir_fd, to_name.c_str()) != 0)
    throw_os_error(path_for_errors);
}

void rename_directory_at(int dir_fd, const std::string& from_name, const std::string& to_name,
                         const std::string& path_for_errors) {
  // An existing target is replaced only if it is an empty directory; otherwise the call fails and
  // both stay as they were.
  if (::renameat(dir_fd, from_name.c_str(), dir_fd, to_name.c_str()) != 0)
    throw_os_error(path_for_errors);
}

void remove_directory_at(int dir_fd, const std::string& name, const std::string& path_for_errors) {
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) throw_os_error(path_for_errors);
}

UniqueFd open_append_create_at(int dir_fd, const std::string& name, uint32_t mode,
                               const std::string& path_for_errors) {
  const int fd = ::openat(dir_fd, name.c_str(),
                          O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          static_cast<mode_t>(mode));
  if (fd < 0) throw_os_error(path_for_errors);
  UniqueFd owned(fd);
  // The open descriptor is checked, not the name, so the file examined is the one written to
  // later, even if the name is changed meanwhile. O_NONBLOCK keeps the open itself from waiting on
  // a device and is taken off again once the check has passed.
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error(path_for_errors);
  // A FIFO or device in place of the file is refused rather than written to.
  if (!S_ISREG(st.st_mode)) throw OsError(ENXIO, "not a regular file", path_for_errors, "");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_os_error(path_for_errors);
  return owned;
}

bool try_chmod_fd(int fd, uint32_t mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

void set_fd_times_ns(int fd, int64_t atime_ns, int64_t mtime_ns,
                     const std::string& path_for_errors) {
  struct timespec times[2];
  split_ns(atime_ns, &times[0]);
  split_ns(mtime_ns, &times[1]);
  // Works on the open file whatever its name, even before it has one. It belongs after the last
  // write, since a later write would move the modification time again.
  if (::futimens(fd, times) != 0) throw_os_error(path_for_errors);
}

}  // namespace pellor_tessel::platform
