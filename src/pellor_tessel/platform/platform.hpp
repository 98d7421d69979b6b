// The only place with operating-system calls: file status, no-follow opens, directory
// listings bound to a checked descriptor, exclusive creation, fsync, rename, link, locks,
// host facts, the executable path and interrupt delivery. Failures are OsError unless noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellor_tessel::platform {

enum class FileKind { Regular, Directory, Symlink, Other };

// Status of a file as the scanner, quarantine and watch compare it.
struct FileStatus {
  FileKind kind = FileKind::Other;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  // The inode change time (ctime; ChangeTime on Windows), which moves with every change of
  // the content or the metadata and which, unlike the modification time, no unprivileged
  // process can set on Linux and macOS. 0 where the system reports none.
  int64_t ctime_ns = 0;
  uint32_t mode = 0;           // permission bits including set-id and sticky (mode & 07777)
  uint32_t attributes = 0;     // Windows file attributes; 0 elsewhere
  bool reparse_point = false;  // Windows FILE_ATTRIBUTE_REPARSE_POINT; false elsewhere
  // A symbolic link or, on Windows, any reparse point.
  bool is_link() const { return kind == FileKind::Symlink || reparse_point; }
  bool is_regular() const { return kind == FileKind::Regular; }
  bool is_directory() const { return kind == FileKind::Directory; }
};

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Status without following a final link.
FileStatus lstat(const std::string& path);
// Status following links.
FileStatus stat(const std::string& path);
// Status of an open descriptor.
FileStatus fstat(int fd, const std::string& path_for_errors);
// Status without following links, or nothing with the errno in *err.
std::optional<FileStatus> try_lstat(const std::string& path, int* err = nullptr);
// Whether anything (a dangling link included) exists at the path.
bool lexists(const std::string& path);

// Opens read-only without following a final link and without waiting on a FIFO or device.
UniqueFd open_read_nofollow(const std::string& path);
// Opens read-only following links (still never waiting on a FIFO).
UniqueFd open_read(const std::string& path);
// Opens a directory without following a final link, for listing through the descriptor.
UniqueFd open_directory_nofollow(const std::string& path);
// Names in the directory open at fd ("." and ".." excluded), in the order the system gives.
std::vector<std::string> list_directory(int dir_fd, const std::string& path_for_errors);
// Names in the directory at path.
std::vector<std::string> list_directory(const std::string& path);
// Creates a new file exclusively (never opens an existing one or follows a link) for writing.
UniqueFd create_exclusive(const std::string& path, uint32_t mode);
// Opens for reading and appending, creating when missing (lock files, logs).
UniqueFd open_append_create(const std::string& path, uint32_t mode, bool nofollow);

// Reads up to size bytes; 0 at end of file. A read that waits (a FIFO, pipe or terminal)
// gives up with Interrupted when an interrupt arrives, and otherwise reads on.
std::size_t read_some(int fd, void* buffer, std::size_t size, const std::string& path_for_errors);
// Writes all bytes, retrying partial writes and EINTR.
void write_all(int fd, const void* data, std::size_t size, const std::string& path_for_errors);
void fsync_fd(int fd, const std::string& path_for_errors);
// Flushes a directory entry to stable storage; returns silently when it cannot be opened.
void fsync_directory(const std::string& path);
// The same for a directory held open.
void fsync_directory_fd(int dir_fd, const std::string& path_for_errors);

void rename_path(const std::string& from, const std::string& to);
// Creates new_path as a hard link to existing; fails (EEXIST) rather than replacing a name.
void link_path(const std::string& existing, const std::string& new_path);
void unlink_path(const std::string& path);
void make_directory(const std::string& path, uint32_t mode);
// Creates the directory and missing ancestors with default permissions; existing is fine.
void make_directories(const std::string& path);
void chmod_path(const std::string& path, uint32_t mode);
// chmod that reports success instead of throwing.
bool try_chmod(const std::string& path, uint32_t mode);
// Removes a tree without following links; failures ignored.
void remove_tree(const std::string& path) noexcept;
// Removes the directory if it is empty; a link is left alone, like a directory that is not
// empty. Whether it was removed.
bool remove_empty_directory(const std::string& path) noexcept;
// Sets access and modification times in nanoseconds, not following a final link.
void set_file_times_ns(const std::string& path, int64_t atime_ns, int64_t mtime_ns);

// Non-waiting exclusive advisory lock on an open file (flock on POSIX).
bool try_lock_exclusive(int fd);
// Shared advisory lock on an open file, waiting while an exclusive holder has it (flock on
// POSIX, a one-byte shared lock at offset 0 on Windows); an interrupt ends the wait with
// Interrupted. Released by unlock.
void lock_shared(int fd, const std::string& path_for_errors);
void unlock(int fd) noexcept;

// Cryptographically secure random bytes.
std::string random_bytes(std::size_t count);
// Random text of the given length drawn from an alphabet.
std::string random_text(std::size_t length, std::string_view alphabet);

// Absolute path of the running executable with every link resolved.
std::string executable_path();
// Absolute path with every link resolved; a missing tail is kept as written.
std::string resolve_path(const std::string& path);
std::string current_directory();
// The user's home directory (HOME, else the account database).
std::string home_directory();
// An environment variable; set-but-empty counts as unset.
std::optional<std::string> get_env(const char* name);

struct HostInfo {
  std::string hostname;  // "unknown" when the query fails
  std::string system;
  std::string release;
  std::string version;
  std::string machine;
};
HostInfo host_info();
// The operating-system name as uname reports it ("Linux", "Darwin", "Windows").
std::string system_name();
int process_id();
// Directories searched for executables when PATH is unset.
std::string default_search_path();
bool is_executable_file(const std::string& path);

// The program's command line as UTF-8 text, the program name first: argv as given on POSIX
// systems; on Windows the wide command line, of which argv holds only the code page's copy.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Installs SIGINT and SIGTERM handlers that only set a flag.
void install_interrupt_handlers();
bool interrupt_requested();
void clear_interrupt();
// Throws Interrupted when an interrupt arrived.
void check_interrupt();
// Keeps Ctrl-C and termination signals away from the calling (helper) thread, so they reach
// the main thread and interrupt its waits.
void block_interrupts_in_this_thread() noexcept;

// Status of `name` in the directory open at dir_fd, not following a final link; nothing, with
// the errno in *err, on failure (so a caller builds a full path only for its message).
std::optional<FileStatus> try_lstat_at(int dir_fd, const char* name, int* err = nullptr);
// Opens `name` in the directory open at dir_fd as open_read_nofollow does, except that the
// descriptor may stay in non-blocking mode: it is for callers that read only once they have
// found it is a regular file, on which that mode changes nothing (and it saves two system calls
// per file). An invalid UniqueFd, with the errno in *err, on failure.
UniqueFd try_open_read_nofollow_at(int dir_fd, const char* name, int* err);
// Makes a system call that the thread waits in return early, so a read_some there sees an
// interrupt; does nothing before install_interrupt_handlers().
void wake_thread(std::thread::native_handle_type thread);
// The longest path, in bytes, that a path-based call accepts (PATH_MAX with its NUL).
std::size_t path_bytes_limit();
// Whether the open file or directory lives on a file system whose file contents the kernel
// makes up when they are read (process and kernel interfaces, where a read may consume or
// trigger something), as opposed to stored data.
bool on_generated_file_system(int fd);

// Operations relative to an open directory. A caller that holds the directory open acts on that
// one directory object whatever happens to its path meanwhile; names are single components.
// path_for_errors is the path the caller shows in messages.

// Opens the directory at path following links at every component, its own name included: the
// one resolution of a path that the user named. ENOTDIR when it is no directory.
UniqueFd open_directory(const std::string& path);
// Opens the directory `name` in the directory open at dir_fd without following a link: a link
// (or reparse point) fails with ELOOP, anything else that is no directory with ENOTDIR.
UniqueFd open_directory_at(int dir_fd, const std::string& name, const std::string& path_for_errors);
// try_lstat_at for a name held in a string.
inline std::optional<FileStatus> try_lstat_at(int dir_fd, const std::string& name,
                                              int* err = nullptr) {
  return try_lstat_at(dir_fd, name.c_str(), err);
}
// Opens name in the directory read-only, refusing a link and never waiting on a FIFO.
UniqueFd open_read_at_nofollow(int dir_fd, const std::string& name,
                               const std::string& path_for_errors);
// Creates name in the directory exclusively for writing (never opens an existing name).
UniqueFd create_exclusive_at(int dir_fd, const std::string& name, uint32_t mode,
                             const std::string& path_for_errors);
// Creates new_name as a hard link to existing_name, both in the directory; fails with EEXIST
// rather than replacing a name, and never follows a link.
void link_at(int dir_fd, const std::string& existing_name, const std::string& new_name,
             const std::string& path_for_errors);
// Creates a file that has no name yet, open for writing, in the directory, where the file
// system offers such files (Linux O_TMPFILE) and they can later be named; an invalid UniqueFd
// where not, so the caller uses a named temporary instead. Throws OsError for other failures.
UniqueFd try_create_unnamed_at(int dir_fd, uint32_t mode, const std::string& path_for_errors);
// Gives the file of try_create_unnamed_at the name new_name in the directory; fails with EEXIST
// rather than replacing a name.
void link_unnamed_at(int fd, int dir_fd, const std::string& new_name,
                     const std::string& path_for_errors);
// Removes the name (not a directory) from the directory.
void unlink_at(int dir_fd, const std::string& name, const std::string& path_for_errors);
// Creates the subdirectory name; false when something of that name exists already.
bool make_directory_at(int dir_fd, const std::string& name, uint32_t mode,
                       const std::string& path_for_errors);
// Renames from_name to to_name within the directory, replacing to_name atomically.
void rename_at(int dir_fd, const std::string& from_name, const std::string& to_name,
               const std::string& path_for_errors);
// Renames the subdirectory from_name to to_name within the directory; the directory must not
// be a link, and on Windows an existing to_name is never replaced.
void rename_directory_at(int dir_fd, const std::string& from_name, const std::string& to_name,
                         const std::string& path_for_errors);
// Removes the empty subdirectory name from the directory; a link there is refused on POSIX
// systems (ENOTDIR) and removed itself, never what it leads to, on Windows.
void remove_directory_at(int dir_fd, const std::string& name, const std::string& path_for_errors);
// Removes name and, for a directory, everything below it, relative to the held directory and
// never following a link (a link is removed as a name). Nothing there is fine. Throws OsError
// for the first failure.
void remove_tree_at(int dir_fd, const std::string& name, const std::string& path_for_errors);
// open_append_create for a name in the directory, never following a link.
UniqueFd open_append_create_at(int dir_fd, const std::string& name, uint32_t mode,
                               const std::string& path_for_errors);
// Sets an open file's permission bits; reports success instead of throwing.
bool try_chmod_fd(int fd, uint32_t mode);
// Sets an open file's access and modification times in nanoseconds.
void set_fd_times_ns(int fd, int64_t atime_ns, int64_t mtime_ns,
                     const std::string& path_for_errors);

}  // namespace pellor_tessel::platform
