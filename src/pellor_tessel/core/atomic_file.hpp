// Atomic replacement of files (readers see the complete old or new content, never a torn
// file) and the exclusive, non-waiting file lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel {

inline constexpr uint32_t DEFAULT_FILE_MODE = 0600;

// Replaces the file at path by data through a hidden temporary file in the same directory,
// fsync and rename, then flushes the directory. Creates missing directories. Throws OsError;
// on failure the target keeps its previous content and no temporary file stays behind.
void atomic_write_bytes(const std::string& path, std::string_view data,
                        uint32_t mode = DEFAULT_FILE_MODE);
// Writes value as a readable JSON document followed by one line feed, atomically.
void atomic_write_json(const std::string& path, const json::Value& value,
                       uint32_t mode = DEFAULT_FILE_MODE);

// Name of a hidden temporary sibling: "." + name + "." + eight random characters.
std::string temporary_sibling(const std::string& path);

// A hidden temporary sibling of a target, created exclusively with mode 0600 (another random
// name is tried when one is taken). Removed on destruction unless committed. Throws OsError.
class TemporarySibling {
 public:
  explicit TemporarySibling(const std::string& target);
  ~TemporarySibling();
  TemporarySibling(const TemporarySibling&) = delete;
  TemporarySibling& operator=(const TemporarySibling&) = delete;
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Writes all bytes, forces them to stable storage and closes the file.
  void write_and_sync(std::string_view data);
  // Keeps the file (it was renamed or linked into place).
  void commit() { committed_ = true; }

 private:
  std::string path_;
  platform::UniqueFd fd_;
  bool committed_ = false;
};

// An exclusive, non-waiting advisory lock on a lock file (flock on POSIX, a one-byte lock at
// offset 0 on Windows), released when the object goes. Each holder opens the file anew, so two
// holders in one process exclude each other too.
class FileLock {
 public:
  // Opens the lock file (created with mode when missing; a final link refused when nofollow)
  // and locks it; nothing when another holder has the lock. Throws OsError.
  [[nodiscard]] static std::optional<FileLock> try_acquire(const std::string& path,
                                                           uint32_t mode = 0666,
                                                           bool nofollow = false);
  // The same for the lock file name in the directory open at dir_fd, never following a link.
  [[nodiscard]] static std::optional<FileLock> try_acquire_at(int dir_fd, const std::string& name,
                                                              const std::string& path_for_errors,
                                                              uint32_t mode = 0666);
  // A shared lock on the lock file name in the directory (never following a link), waiting
  // while an exclusive holder has it. Throws OsError (Interrupted when an interrupt ends the
  // wait).
  [[nodiscard]] static FileLock acquire_shared_at(int dir_fd, const std::string& name,
                                                  const std::string& path_for_errors,
                                                  uint32_t mode = 0666);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock();

 private:
  explicit FileLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

}  // namespace pellor_tessel
