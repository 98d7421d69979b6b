#include "pellor_tessel/core/atomic_file.hpp"

#include <cerrno>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel {

namespace {
constexpr std::string_view TEMP_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";

// Removes the temporary file unless the write was committed.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::string path) : path_(std::move(path)) {}
  ~TemporaryFileGuard() {
    if (!committed_) {
      try {
        platform::unlink_path(path_);
      } catch (...) {
      }
    }
  }
  void commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};
}  // namespace

std::string temporary_sibling(const std::string& path) {
  return join_path(parent_path(path),
                   "." + base_name(path) + "." + platform::random_text(8, TEMP_ALPHABET));
}

void atomic_write_bytes(const std::string& path, std::string_view data, uint32_t mode) {
  const std::string directory = parent_path(path);
  platform::make_directories(directory);
  platform::UniqueFd fd;
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = temporary_sibling(path);
    try {
      fd = platform::create_exclusive(temp, 0600);
      break;
    } catch (const OsError& e) {
      if (e.err() != EEXIST || attempt >= 100) throw;
    }
  }
  TemporaryFileGuard guard(temp);
  platform::write_all(fd.get(), data.data(), data.size(), temp);
  platform::fsync_fd(fd.get(), temp);
  platform::try_chmod(temp, mode);
  fd.reset();
  platform::rename_path(temp, path);
  guard.commit();
  platform::fsync_directory(directory);
}

void atomic_write_json(const std::string& path, const json::Value& value, uint32_t mode) {
  std::string text = json::readable_json(value);
  text += '\n';
  atomic_write_bytes(path, text, mode);
}

UpdateLock::UpdateLock(const std::string& path) {
  platform::make_directories(parent_path(path));
  platform::UniqueFd fd = platform::open_append_create(path, 0666, false);
  if (!platform::try_lock_exclusive(fd.get()))
    throw FeedError("another feed update is already in progress");
  fd_ = fd.release();
}

UpdateLock::~UpdateLock() {
  if (fd_ >= 0) {
    platform::unlock(fd_);
    platform::UniqueFd close_it(fd_);
  }
}

}  // namespace pellor_tessel
