#include "pellor_tessel/watch/ndjson_log.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::watch {

std::string validate_evidence_path(const std::string& path, const std::string& state_dir) {
  return locate_evidence_path(path, state_dir).path;
}

EvidencePath locate_evidence_path(const std::string& path, const std::string& state_dir) {
  std::string target = absolute_path(path);
  const std::string base = absolute_path(state_dir);
  const std::string target_key = path_key(target);
  const std::string base_key = path_key(base);
  if (target_key == base_key || !path_within(target_key, base_key))
    throw WatchError("watch evidence files must be located below the excluded state directory");

  std::vector<std::string> between;  // from the path's parent up to just below the state dir
  std::string dir = parent_path(target);
  while (path_key(dir) != base_key) {
    if (!path_within(path_key(dir), base_key))
      throw WatchError("watch evidence path escaped the state directory");
    between.push_back(dir);
    const std::string up = parent_path(dir);
    if (up == dir) throw WatchError("watch evidence path escaped the state directory");
    dir = up;
  }
  std::reverse(between.begin(), between.end());  // from the top down
  for (const std::string& directory : between) {
    int err = 0;
    const auto st = platform::try_lstat(directory, &err);
    if (!st) {
      if (err == ENOENT) continue;  // created later
      throw WatchError("cannot inspect watch evidence directory: " + directory + ": " +
                       platform::describe_error(err));
    }
    if (!st->is_directory() || st->is_link())
      throw WatchError("watch evidence directory must not be a link or reparse point: " +
                       directory);
  }
  int err = 0;
  const auto st = platform::try_lstat(target, &err);
  if (!st && err != ENOENT)
    throw WatchError("cannot inspect watch evidence file: " + target + ": " +
                     platform::describe_error(err));
  if (st && (!st->is_regular() || st->is_link()))
    throw WatchError("watch evidence path must be a regular, non-link file: " + target);
  EvidencePath where;
  for (const std::string& directory : between) {
    if (!where.folders.empty()) where.folders += '/';
    where.folders += base_name(directory);
  }
  where.name = base_name(target);
  where.path = std::move(target);
  return where;
}

StateFolder open_evidence_folder(const std::string& state_dir, const EvidencePath& where,
                                 bool create, uint32_t folder_mode) {
  if (where.folders.empty()) {
    // The evidence file's own folder is the state directory.
    if (create && !platform::lexists(state_dir)) {
      platform::make_directories(parent_path(state_dir));
      try {
        platform::make_directory(state_dir, folder_mode);
      } catch (const OsError& e) {
        if (e.err() != EEXIST) throw;
      }
    }
    return StateFolder(state_dir, "", false);
  }
  StateFolder folder(state_dir, "", create);
  std::size_t start = 0;
  while (start <= where.folders.size()) {
    std::size_t end = where.folders.find('/', start);
    const bool last = end == std::string::npos;
    if (last) end = where.folders.size();
    const std::string name = where.folders.substr(start, end - start);
    // Made here rather than by StateFolder::folder, which would narrow a folder that exists.
    if (create)
      platform::make_directory_at(folder.fd(), name, last ? folder_mode : DEFAULT_FOLDER_MODE,
                                  folder.path_of(name));
    folder = folder.folder(name, false);
    start = end + 1;
  }
  return folder;
}

RotatingNdjsonLog::RotatingNdjsonLog(const std::string& path, const std::string& state_dir,
                                     int64_t max_bytes, int64_t backups)
    : max_bytes_(max_bytes), backups_(backups) {
  if (max_bytes < MIN_EVENT_LOG_BYTES || max_bytes > MAX_EVENT_LOG_BYTES)
    throw WatchError("event log max_bytes must be between 65536 and 67108864");
  if (backups < MIN_EVENT_LOG_BACKUPS || backups > MAX_EVENT_LOG_BACKUPS)
    throw WatchError("event log backups must be between 1 and 10");
  where_ = locate_evidence_path(path, state_dir);
  path_ = where_.path;
  state_dir_ = absolute_path(state_dir);
}

std::string RotatingNdjsonLog::backup_path(int64_t index) const {
  return path_ + "." + std::to_string(index);
}

std::string RotatingNdjsonLog::backup_name(int64_t index) const {
  return where_.name + "." + std::to_string(index);
}

void RotatingNdjsonLog::append(const json::Value& record) {
  std::string line = json::compact_json_line(record);
  line += '\n';
  if (static_cast<int64_t>(line.size()) > max_bytes_)
    throw WatchError("one watch event is larger than the configured event-log bound");

  // The tree may have changed since the last append: checked again in the words of the check,
  // then every file reached through the held folder, so that a folder replaced after the check
  // is refused instead of written through.
  validate_evidence_path(path_, state_dir_);
  const StateFolder folder = open_evidence_folder(state_dir_, where_, true, 0700);

  int err = 0;
  int64_t size = 0;
  if (const auto st = platform::try_lstat_at(folder.fd(), where_.name, &err)) {
    size = st->size;
  } else if (err != ENOENT) {
    throw WatchError(std::string("cannot inspect watch event log: ") + OsError(err, path_).what());
  }
  if (size > 0 && size + static_cast<int64_t>(line.size()) > max_bytes_) rotate(folder);
  write_line(folder, line);
}

namespace {
// Whether the backup name exists in the log's folder; refuses it, in the words of the check of
// an evidence path, when it is not a regular file (a link, a FIFO, a folder), so that rotation
// never moves or removes one.
bool backup_present(const StateFolder& folder, const std::string& name, const std::string& path) {
  int err = 0;
  const auto st = platform::try_lstat_at(folder.fd(), name, &err);
  if (!st) {
    if (err == ENOENT) return false;
    throw WatchError("cannot inspect watch evidence file: " + path + ": " +
                     platform::describe_error(err));
  }
  if (!st->is_regular() || st->is_link())
    throw WatchError("watch evidence path must be a regular, non-link file: " + path);
  return true;
}
}  // namespace

void RotatingNdjsonLog::rotate(const StateFolder& folder) {
  const auto present = [&](int64_t k) {
    return backup_present(folder, backup_name(k), backup_path(k));
  };
  if (present(backups_)) {
    try {
      platform::unlink_at(folder.fd(), backup_name(backups_), backup_path(backups_));
    } catch (const std::system_error& e) {
      throw WatchError(std::string("cannot remove oldest watch event log: ") + e.what());
    }
  }
  for (int64_t k = backups_ - 1; k >= 1; --k) {
    if (!present(k)) continue;
    (void)present(k + 1);
    try {
      platform::rename_at(folder.fd(), backup_name(k), backup_name(k + 1), backup_path(k + 1));
    } catch (const std::system_error& e) {
      throw WatchError(std::string("cannot rotate watch event log: ") + e.what());
    }
  }
  (void)present(1);
  try {
    platform::rename_at(folder.fd(), where_.name, backup_name(1), backup_path(1));
  } catch (const std::system_error& e) {
    throw WatchError(std::string("cannot rotate current watch event log: ") + e.what());
  }
}

void RotatingNdjsonLog::write_line(const StateFolder& folder, const std::string& line) {
  platform::UniqueFd fd;
  try {
    // Never follows a link; a FIFO or another special file is refused, not opened for writing.
    fd = platform::open_append_create_at(folder.fd(), where_.name, 0600, path_);
  } catch (const std::system_error& e) {
    throw WatchError(std::string("cannot open watch event log: ") + e.what());
  }
  try {
    const platform::FileStatus st = platform::fstat(fd.get(), path_);
    if (!st.is_regular() || st.reparse_point)
      throw WatchError("opened watch event log is not a regular, non-reparse file");
    // write_all repeats partial writes; a write that makes no progress surfaces as EIO.
    platform::write_all(fd.get(), line.data(), line.size(), path_);
    platform::fsync_fd(fd.get(), path_);
  } catch (const std::system_error& e) {
    throw WatchError(std::string("cannot append watch event log: ") + e.what());
  }
}

}  // namespace pellor_tessel::watch
