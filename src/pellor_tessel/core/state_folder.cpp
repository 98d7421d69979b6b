/*
 * Walks from the state directory down to one folder, then does all writing and locking relative to
 * the descriptor it ends up holding. Since that descriptor stays bound to the opened directory,
 * later changes to the path do not redirect writes; path_ only serves messages. write_json goes
 * through write_atomically.
 */
#include "pellor_tessel/core/state_folder.hpp"

#include <cerrno>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"

namespace pellor_tessel {
namespace {

constexpr std::string_view TEMP_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";

[[noreturn]] void refuse_link(const std::string& path) {
  throw OsError(ELOOP, "state folder must be a directory, not a link", path, "");
}

}  // namespace

StateFolder::StateFolder(const std::string& state_dir, const std::string& relative, bool create)
    : path_(state_dir) {
  if (create) platform::make_directories(state_dir);
  // The named state directory may be reached through links; they are resolved here, once, and
  // the descriptor held from then on.
  fd_ = platform::open_directory(state_dir);
  std::size_t pos = 0;
  // "a/b" gives "a", then "b", and stops with pos at 4. An empty relative path makes one pass with
  // an empty part and leaves the state directory itself open.
  while (pos <= relative.size()) {
    std::size_t end = relative.find('/', pos);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    path_ = join_path(path_, part);
    if (create) platform::make_directory_at(fd_.get(), part, 0777, path_);
    try {
      // Opened relative to the parent's descriptor, which is replaced only once the child is open.
      fd_ = platform::open_directory_at(fd_.get(), part, path_);
    } catch (const OsError& e) {
      if (e.err() == ELOOP || e.err() == ENOTDIR) refuse_link(path_);
      throw;
    }
  }
}

std::string StateFolder::path_of(const std::string& name) const {
  return join_path(path_, name);
}

void StateFolder::write_atomically(const std::string& name, std::string_view data,
                                   uint32_t mode) const {
  const std::string target = path_of(name);
  std::string temp;
  platform::UniqueFd out;
  for (int attempt = 0;; ++attempt) {
    temp = "." + name + "." + platform::random_text(8, TEMP_ALPHABET);
    try {
      out = platform::create_exclusive_at(fd_.get(), temp, 0600, path_of(temp));
      break;
    } catch (const OsError& e) {
      // Only a name collision is retried, with a new random name; the 101st in a row is thrown
      // like other errors.
      if (e.err() != EEXIST || attempt >= 100) throw;
    }
  }
  try {
    platform::write_all(out.get(), data.data(), data.size(), path_of(temp));
    // The wider mode comes only after the content is written; until then the file is 0600.
    platform::try_chmod_fd(out.get(), mode);
    // Synced before the rename, so that after a crash the name does not lead to partly written
    // content.
    platform::fsync_fd(out.get(), path_of(temp));
    out.reset();
    platform::rename_at(fd_.get(), temp, name, target);
  } catch (...) {
    out.reset();
    try {
      // A failed clean-up is swallowed so that the caller gets the error that caused it.
      platform::unlink_at(fd_.get(), temp, path_of(temp));
    } catch (...) {
    }
    throw;
  }
  platform::fsync_directory_fd(fd_.get(), path_);
}

void StateFolder::write_json(const std::string& name, const json::Value& value,
                             uint32_t mode) const {
  std::string text = json::readable_json(value);
  text += '\n';
  write_atomically(name, text, mode);
}

std::optional<FileLock> StateFolder::try_lock(const std::string& name, uint32_t mode) const {
  return FileLock::try_acquire_at(fd_.get(), name, path_of(name), mode);
}

}  // namespace pellor_tessel
