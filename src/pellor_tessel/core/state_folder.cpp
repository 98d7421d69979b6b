/*
 * Walks from a state directory down to a folder, keeping one descriptor open, and carries out file
 * work relative to that descriptor; path strings below the state directory serve error messages.
 * Writes share one path: the data goes into a hidden temporary file in the same folder, which is
 * then renamed over the target by a staged object's commit, or hard-linked to it when an existing
 * file must survive. Low-level failures travel as OsError, and the helpers at the top reword some
 * of them, while the "existing" and "if present" variants turn ENOENT alone into an empty result.
 */
#include "pellor_tessel/core/state_folder.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"

namespace pellor_tessel {
namespace {

// Holds no path separator, so a suffix drawn from it cannot split the temporary name into two
// components.
constexpr std::string_view TEMP_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";

// Call this only from inside a catch block: the bare throw passes on the exception being handled.
// That keeps ENOENT intact for open_existing and existing_folder, which depend on seeing it.
[[noreturn]] void refuse_folder(const OsError& e, const std::string& path) {
  if (e.err() == ELOOP)
    throw OsError(ELOOP, "state folder must be a directory, not a link", path, "");
  if (e.err() == ENOTDIR) throw OsError(ENOTDIR, path);
  throw;
}

// A link in place of a file is refused in the same words as any other file that is not regular
// (the system's own words for a refused link would speak of a loop).
[[noreturn]] void refuse_file(const OsError& e, const std::string& path) {
  if (e.err() == ELOOP) throw OsError(ELOOP, "not a regular file", path, "");
  throw;
}

// Refuses a file status that is not a regular file's, as read does.
void refuse_unless_regular(const platform::FileStatus& status, const std::string& path) {
  // Links and folders are tested before the general check, which would otherwise report both as
  // ENXIO.
  if (status.is_link()) throw OsError(ELOOP, "not a regular file", path, "");
  if (status.is_directory()) throw OsError(EISDIR, path);
  if (!status.is_regular()) throw OsError(ENXIO, "not a regular file", path, "");
}

// True when group and others have no permission bits: 0700 & 077 is 0, while 0750 & 077 leaves
// 050.
bool is_private(uint32_t mode) {
  return (mode & 077) == 0;
}

// Opens the folder name in the directory held at dir_fd; creates it first when asked.
platform::UniqueFd open_folder(int dir_fd, const std::string& name, const std::string& path,
                               bool create, uint32_t mode) {
  if (create) platform::make_directory_at(dir_fd, name, mode, path);
  platform::UniqueFd fd;
  try {
    fd = platform::open_directory_at(dir_fd, name, path);
  } catch (const OsError& e) {
    refuse_folder(e, path);
  }
  // Works on the descriptor just opened, so the mode lands on that folder even if its name has
  // since been given to something else. A mode such as 0777 skips this step, leaving an existing
  // folder's permissions alone.
  if (create && is_private(mode)) platform::try_chmod_fd(fd.get(), mode);
  return fd;
}

// Empty parts are dropped, so "a//b/" gives "a" and "b", and an empty string gives no parts, which
// leaves the constructor at the state directory itself. For "quarantine/entries" the first slash
// is at 10, the second part runs from 11 to 18, and pos becomes 19, past the size, ending the
// loop.
std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t end = relative.find('/', pos);
    if (end == std::string::npos) end = relative.size();
    if (end > pos) parts.push_back(relative.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// A hidden name beside name that nothing has yet, created exclusively for writing.
std::pair<std::string, platform::UniqueFd> create_temporary(const StateFolder& folder,
                                                            const std::string& name) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = "." + name + "." + platform::random_text(8, TEMP_ALPHABET);
    try {
      // The file starts as 0600 so that its content is not open to other users while being
      // written; write_temporary applies the requested mode afterwards.
      platform::UniqueFd out =
          platform::create_exclusive_at(folder.fd(), temp, 0600, folder.path_of(temp));
      return {std::move(temp), std::move(out)};
    } catch (const OsError& e) {
      // Only a name collision is retried. Attempts count from 0, so the 101st collision in a row
      // is passed on to the caller.
      if (e.err() != EEXIST || attempt >= 100) throw;
    }
  }
}

// Swallows every failure because it runs in a destructor and in catch blocks, where a new
// exception would end the program or hide the original error.
void remove_quietly(const StateFolder& folder, const std::string& name) noexcept {
  try {
    platform::unlink_at(folder.fd(), name, folder.path_of(name));
  } catch (...) {
  }
}

// Writes data into a new hidden file beside name, synced and with its mode; its name.
std::string write_temporary(const StateFolder& folder, const std::string& name,
                            std::string_view data, uint32_t mode) {
  auto [temp, out] = create_temporary(folder, name);
  try {
    platform::write_all(out.get(), data.data(), data.size(), folder.path_of(temp));
    platform::try_chmod_fd(out.get(), mode);
    // Comes after the write and the mode change so that the flush covers both before the file can
    // take its final name.
    platform::fsync_fd(out.get(), folder.path_of(temp));
  } catch (...) {
    out.reset();
    remove_quietly(folder, temp);
    throw;
  }
  return temp;
}

}  // namespace

StateFolder::StateFolder(const std::string& state_dir, const std::string& relative, bool create,
                         uint32_t mode)
    : path_(state_dir) {
  if (create) platform::make_directories(state_dir);
  // The named state directory may be reached through links; they are resolved here, once, and
  // the descriptor held from then on.
  fd_ = platform::open_directory(state_dir);
  const std::vector<std::string> parts = components(relative);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    path_ = join_path(path_, parts[i]);
    // The parent descriptor is used for the open and closed only when the assignment replaces it.
    // With mode 0700, "quarantine/entries" gives 0777 to "quarantine" and 0700 to "entries".
    fd_ = open_folder(fd_.get(), parts[i], path_, create,
                      i + 1 == parts.size() ? mode : DEFAULT_FOLDER_MODE);
  }
}

std::optional<StateFolder> StateFolder::open_existing(const std::string& state_dir,
                                                      const std::string& relative) {
  try {
    return StateFolder(state_dir, relative, false);
  } catch (const OsError& e) {
    // A link or a non-directory on the way still throws; only absence becomes an empty result.
    if (e.err() == ENOENT) return std::nullopt;
    throw;
  }
}

StateFolder StateFolder::folder(const std::string& name, bool create, uint32_t mode) const {
  const std::string path = path_of(name);
  return StateFolder(open_folder(fd_.get(), name, path, create, mode), path);
}

std::optional<StateFolder> StateFolder::existing_folder(const std::string& name) const {
  try {
    return folder(name, false);
  } catch (const OsError& e) {
    if (e.err() == ENOENT) return std::nullopt;
    throw;
  }
}

std::string StateFolder::path_of(const std::string& name) const {
  return join_path(path_, name);
}

// Any failure to get a status reads as false here, whereas has_regular throws unless the error is
// ENOENT.
bool StateFolder::contains(const std::string& name) const {
  return platform::try_lstat_at(fd_.get(), name).has_value();
}

bool StateFolder::has_regular(const std::string& name) const {
  int err = 0;
  const std::optional<platform::FileStatus> status = platform::try_lstat_at(fd_.get(), name, &err);
  if (!status) {
    if (err == ENOENT) return false;
    throw OsError(err, path_of(name));
  }
  refuse_unless_regular(*status, path_of(name));
  return true;
}

BoundedRead StateFolder::read(const std::string& name, std::size_t bound) const {
  const std::string path = path_of(name);
  platform::UniqueFd in;
  try {
    in = platform::open_read_at_nofollow(fd_.get(), name, path);
  } catch (const OsError& e) {
    refuse_file(e, path);
  }
  // Checks the opened descriptor rather than the name, so the file judged is the very one read,
  // even if the name is replaced in between.
  refuse_unless_regular(platform::fstat(in.get(), path), path);
  return read_bounded_fd(in.get(), path, bound);
}

std::optional<BoundedRead> StateFolder::read_if_present(const std::string& name,
                                                        std::size_t bound) const {
  try {
    return read(name, bound);
  } catch (const OsError& e) {
    if (e.err() == ENOENT) return std::nullopt;
    throw;
  }
}

void StateFolder::write_atomically(const std::string& name, std::string_view data,
                                   uint32_t mode) const {
  stage(name, data, mode).commit();
}

void StateFolder::write_json(const std::string& name, const json::Value& value,
                             uint32_t mode) const {
  stage_json(name, value, mode).commit();
}

StagedFile StateFolder::stage(const std::string& name, std::string_view data, uint32_t mode) const {
  // Only a regular file is ever replaced: the rename would put the new content in place of a
  // link, a special file or a folder that someone else made there. (A name whose status cannot
  // be had is left to the rename to report.)
  if (const auto status = platform::try_lstat_at(fd_.get(), name))
    refuse_unless_regular(*status, path_of(name));
  // The staged file keeps a pointer to this object, so the folder must not be moved from or
  // destroyed before commit.
  return StagedFile(*this, name, write_temporary(*this, name, data, mode));
}

StagedFile StateFolder::stage_json(const std::string& name, const json::Value& value,
                                   uint32_t mode) const {
  std::string text = json::readable_json(value);
  text += '\n';
  return stage(name, text, mode);
}

bool StateFolder::create_new(const std::string& name, std::string_view data, uint32_t mode) const {
  const std::string temp = write_temporary(*this, name, data, mode);
  bool created = true;
  try {
    // Linking fails with EEXIST when the name is taken, in one step with the creation, where a
    // rename would replace the file.
    platform::link_at(fd_.get(), temp, name, path_of(name));
  } catch (const OsError& e) {
    if (e.err() != EEXIST) {
      remove_quietly(*this, temp);
      throw;
    }
    created = false;
  }
  // After a successful link both names lead to the same file, so dropping the hidden one leaves
  // the new file whole.
  remove_quietly(*this, temp);
  if (created) platform::fsync_directory_fd(fd_.get(), path_);
  return created;
}

bool StateFolder::remove(const std::string& name) const {
  try {
    platform::unlink_at(fd_.get(), name, path_of(name));
  } catch (const OsError& e) {
    if (e.err() == ENOENT) return false;
    throw;
  }
  return true;
}

std::optional<FileLock> StateFolder::try_lock(const std::string& name, uint32_t mode) const {
  try {
    return FileLock::try_acquire_at(fd_.get(), name, path_of(name), mode);
  } catch (const OsError& e) {
    refuse_file(e, path_of(name));
  }
}

FileLock StateFolder::lock_shared(const std::string& name, uint32_t mode) const {
  try {
    return FileLock::acquire_shared_at(fd_.get(), name, path_of(name), mode);
  } catch (const OsError& e) {
    refuse_file(e, path_of(name));
  }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(other.folder_), name_(std::move(other.name_)), temp_(std::move(other.temp_)) {
  // A moved-from string may keep its text, and then this object's destructor would delete the file
  // now owned by the new one.
  other.temp_.clear();
}

StagedFile::~StagedFile() {
  if (!temp_.empty()) remove_quietly(*folder_, temp_);
}

// Meant to be called once: afterwards temp_ is empty and there is no staged file to rename.
void StagedFile::commit() {
  try {
    platform::rename_at(folder_->fd(), temp_, name_, folder_->path_of(name_));
  } catch (...) {
    remove_quietly(*folder_, temp_);
    temp_.clear();
    throw;
  }
  // Cleared before the folder is flushed, since the hidden name is already gone; if the flush
  // throws, the destructor has nothing to remove.
  temp_.clear();
  platform::fsync_directory_fd(folder_->fd(), folder_->path());
}

}  // namespace pellor_tessel
