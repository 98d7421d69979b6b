/*
 * Replaces files by way of a temporary sibling and holds locks on open descriptors. A write goes
 * to the sibling, is synced and closed, then renamed over the target, and commit() tells the
 * destructor to leave it alone. Any exception before that makes the destructor remove the sibling.
 * Locks follow the same ownership idea: the FileLock owns the descriptor and unlocks when it is
 * destroyed.
 */
#include "pellor_tessel/core/atomic_file.hpp"

#include <cerrno>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel {

namespace {
constexpr std::string_view TEMP_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";

}  // namespace

std::string temporary_sibling(const std::string& path) {
  return join_path(parent_path(path),
                   "." + base_name(path) + "." + platform::random_text(8, TEMP_ALPHABET));
}

TemporarySibling::TemporarySibling(const std::string& target) {
  for (int attempt = 0;; ++attempt) {
    path_ = temporary_sibling(target);
    try {
      fd_ = platform::create_exclusive(path_, 0600);
      return;
    } catch (const OsError& e) {
      // Only a name already taken is worth another try; after 101 failed attempts (0 to 100) that
      // error is thrown too.
      if (e.err() != EEXIST || attempt >= 100) throw;
    }
  }
}

TemporarySibling::~TemporarySibling() {
  // The file is closed before it is removed, since Windows can refuse to delete an open file.
  fd_.reset();
  if (!committed_) {
    try {
      platform::unlink_path(path_);
    } catch (...) {
    }
  }
}

void TemporarySibling::write_and_sync(std::string_view data) {
  platform::write_all(fd_.get(), data.data(), data.size(), path_);
  platform::fsync_fd(fd_.get(), path_);
  fd_.reset();
}

void atomic_write_bytes(const std::string& path, std::string_view data, uint32_t mode) {
  const std::string directory = parent_path(path);
  platform::make_directories(directory);
  TemporarySibling temp(path);
  temp.write_and_sync(data);
  // The mode is set before the rename, so the new content does not appear under the target name
  // with the temporary mode first.
  platform::try_chmod(temp.path(), mode);
  platform::rename_path(temp.path(), path);
  temp.commit();
  platform::fsync_directory(directory);
}

void atomic_write_json(const std::string& path, const json::Value& value, uint32_t mode) {
  std::string text = json::readable_json(value);
  text += '\n';
  atomic_write_bytes(path, text, mode);
}

std::optional<FileLock> FileLock::try_acquire(const std::string& path, uint32_t mode,
                                              bool nofollow) {
  platform::UniqueFd fd = platform::open_append_create(path, mode, nofollow);
  // When the lock is taken, returning destroys fd and closes this attempt's descriptor.
  if (!platform::try_lock_exclusive(fd.get())) return std::nullopt;
  return FileLock(std::move(fd));
}

std::optional<FileLock> FileLock::try_acquire_at(int dir_fd, const std::string& name,
                                                 const std::string& path_for_errors,
                                                 uint32_t mode) {
  platform::UniqueFd fd = platform::open_append_create_at(dir_fd, name, mode, path_for_errors);
  if (!platform::try_lock_exclusive(fd.get())) return std::nullopt;
  return FileLock(std::move(fd));
}

FileLock FileLock::acquire_shared_at(int dir_fd, const std::string& name,
                                     const std::string& path_for_errors, uint32_t mode) {
  platform::UniqueFd fd = platform::open_append_create_at(dir_fd, name, mode, path_for_errors);
  platform::lock_shared(fd.get(), path_for_errors);
  return FileLock(std::move(fd));
}

FileLock::~FileLock() {
  // A moved-from lock has no valid descriptor and must not unlock.
  if (fd_.valid()) platform::unlock(fd_.get());
}

}  // namespace pellor_tessel
