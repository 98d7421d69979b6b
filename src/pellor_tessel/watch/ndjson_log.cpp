/*
 * Appends JSON records to a log file and shifts full files through numbered backups. For one
 * record, append builds the line, creates the log's directory if it is missing, checks the path
 * again, lets rotate move the files when the line would push the log past max_bytes_, and hands
 * the line to write_line. The path check runs at construction, on each append and on the backups
 * that rotate touches, because what lies on disk can change between calls. No open file or known
 * size is kept from one append to the next.
 */
#include "pellor_tessel/watch/ndjson_log.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::watch {

std::string validate_evidence_path(const std::string& path, const std::string& state_dir) {
  std::string target = absolute_path(path);
  const std::string base = absolute_path(state_dir);
  const std::string target_key = path_key(target);
  const std::string base_key = path_key(base);
  // The comparison runs on path_key forms, while the returned path stays in its absolute spelling.
  // The state directory itself is refused too, since the target has to be a file below it.
  if (target_key == base_key || !path_within(target_key, base_key))
    throw WatchError("watch evidence files must be located below the excluded state directory");

  std::vector<std::string> between;  // from the path's parent up to just below the state dir
  std::string dir = parent_path(target);
  // Climbs one parent at a time: for state directory /s and path /s/a/b/log it collects /s/a/b and
  // /s/a and ends at /s, which is not inspected itself.
  while (path_key(dir) != base_key) {
    if (!path_within(path_key(dir), base_key))
      throw WatchError("watch evidence path escaped the state directory");
    between.push_back(dir);
    const std::string up = parent_path(dir);
    // A directory that is its own parent would keep this loop going for ever.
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
  // A missing target passes: the log does not exist before its first write, nor between a rotation
  // and the write that follows.
  if (!st && err != ENOENT)
    throw WatchError("cannot inspect watch evidence file: " + target + ": " +
                     platform::describe_error(err));
  if (st && (!st->is_regular() || st->is_link()))
    throw WatchError("watch evidence path must be a regular, non-link file: " + target);
  return target;
}

RotatingNdjsonLog::RotatingNdjsonLog(const std::string& path, const std::string& state_dir,
                                     int64_t max_bytes, int64_t backups)
    : max_bytes_(max_bytes), backups_(backups) {
  if (max_bytes < MIN_EVENT_LOG_BYTES || max_bytes > MAX_EVENT_LOG_BYTES)
    throw WatchError("event log max_bytes must be between 65536 and 67108864");
  if (backups < MIN_EVENT_LOG_BACKUPS || backups > MAX_EVENT_LOG_BACKUPS)
    throw WatchError("event log backups must be between 1 and 10");
  path_ = validate_evidence_path(path, state_dir);
  // Both paths are kept absolute, so a later change of the working directory moves neither the log
  // nor the boundary it is checked against.
  state_dir_ = absolute_path(state_dir);
}

std::string RotatingNdjsonLog::backup_path(int64_t index) const {
  return path_ + "." + std::to_string(index);
}

void RotatingNdjsonLog::append(const json::Value& record) {
  std::string line = json::compact_json_line(record);
  line += '\n';
  // The size includes the newline. Refusing here, before any file is touched, also guarantees that
  // a line which causes a rotation fits the new, empty log.
  if (static_cast<int64_t>(line.size()) > max_bytes_)
    throw WatchError("one watch event is larger than the configured event-log bound");

  const std::string dir = parent_path(path_);
  if (!platform::lexists(dir)) {
    platform::make_directories(parent_path(dir));
    try {
      platform::make_directory(dir, 0700);
    } catch (const OsError& e) {
      // EEXIST means the directory appeared after the lexists test; the check below decides
      // whether it may be used.
      if (e.err() != EEXIST) throw;
    }
  }
  // Directories that were missing at construction exist by now, so they get their first real
  // inspection here.
  validate_evidence_path(path_, state_dir_);

  int err = 0;
  int64_t size = 0;
  if (const auto st = platform::try_lstat(path_, &err)) {
    size = st->size;
  } else if (err != ENOENT) {
    throw WatchError(std::string("cannot inspect watch event log: ") + OsError(err, path_).what());
  }
  // With a bound of 65536 and a log of 65500 bytes, a line of 36 bytes still fits exactly, while
  // one of 37 rotates first. An empty or missing log has size 0 and is never rotated.
  if (size > 0 && size + static_cast<int64_t>(line.size()) > max_bytes_) rotate();
  write_line(line);
}

void RotatingNdjsonLog::rotate() {
  // With three backups, .3 is removed, .2 becomes .3, .1 becomes .2 and the log becomes .1. The
  // log moves last, so a failure in an earlier step leaves it in place under its own name.
  const std::string oldest = backup_path(backups_);
  if (platform::lexists(oldest)) {
    validate_evidence_path(oldest, state_dir_);
    try {
      platform::unlink_path(oldest);
    } catch (const std::system_error& e) {
      throw WatchError(std::string("cannot remove oldest watch event log: ") + e.what());
    }
  }
  // Runs from the highest index down so that each target name has just been vacated; the other way
  // round, .1 would land on a .2 not yet moved. Gaps in the numbering are skipped, and with one
  // backup the loop does not run.
  for (int64_t k = backups_ - 1; k >= 1; --k) {
    const std::string from = backup_path(k);
    if (!platform::lexists(from)) continue;
    validate_evidence_path(from, state_dir_);
    const std::string to = backup_path(k + 1);
    if (platform::lexists(to)) validate_evidence_path(to, state_dir_);
    try {
      platform::rename_path(from, to);
    } catch (const std::system_error& e) {
      throw WatchError(std::string("cannot rotate watch event log: ") + e.what());
    }
  }
  const std::string first = backup_path(1);
  if (platform::lexists(first)) validate_evidence_path(first, state_dir_);
  try {
    platform::rename_path(path_, first);
  } catch (const std::system_error& e) {
    throw WatchError(std::string("cannot rotate current watch event log: ") + e.what());
  }
}

void RotatingNdjsonLog::write_line(const std::string& line) {
  platform::UniqueFd fd;
  try {
    fd = platform::open_append_create(path_, 0600, /*nofollow=*/true);
  } catch (const std::system_error& e) {
    throw WatchError(std::string("cannot open watch event log: ") + e.what());
  }
  try {
    const platform::FileStatus st = platform::fstat(fd.get(), path_);
    // Tests the opened file itself rather than its path, so a swap between the path check and the
    // open is noticed before anything is written.
    if (!st.is_regular() || st.reparse_point)
      throw WatchError("opened watch event log is not a regular, non-reparse file");
    // write_all repeats partial writes; a write that makes no progress surfaces as EIO.
    platform::write_all(fd.get(), line.data(), line.size(), path_);
    // append returns only after this flush, so a record it accepted has been handed to stable
    // storage.
    platform::fsync_fd(fd.get(), path_);
  } catch (const std::system_error& e) {
    throw WatchError(std::string("cannot append watch event log: ") + e.what());
  }
}

}  // namespace pellor_tessel::watch
