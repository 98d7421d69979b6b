// Folders below the state directory, held open while the program writes in them. Every folder
// below the state directory is opened one component at a time without following a link, so a
// link put in place of `status` or `feed` cannot carry the program's writes into another
// directory; the state directory itself is taken as the user named it (its links resolved
// once, when the folder is opened).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel {

class StateFolder {
 public:
  // Opens state_dir joined with relative ("status", "feed"; components separated by "/"),
  // creating the state directory and missing folders with default permissions when create is
  // true. Throws OsError: a link or a file in place of a folder below the state directory is
  // refused with the message "PATH: state folder must be a directory, not a link".
  StateFolder(const std::string& state_dir, const std::string& relative, bool create = true);

  int fd() const { return fd_.get(); }
  // The folder's path as spelled through the state directory, for messages.
  const std::string& path() const { return path_; }
  std::string path_of(const std::string& name) const;

  // Replaces the file name in this folder by data: a hidden temporary file in the folder,
  // synced, renamed over the name within the folder, then the folder synced. Throws OsError;
  // on failure the file keeps its previous content and no temporary file stays behind.
  void write_atomically(const std::string& name, std::string_view data,
                        uint32_t mode = DEFAULT_FILE_MODE) const;
  // A readable JSON document followed by one line feed, written atomically.
  void write_json(const std::string& name, const json::Value& value,
                  uint32_t mode = DEFAULT_FILE_MODE) const;
  // The exclusive, non-waiting lock on the lock file name in this folder (created when
  // missing; a link refused); nothing when another holder has it. Throws OsError.
  [[nodiscard]] std::optional<FileLock> try_lock(const std::string& name,
                                                 uint32_t mode = 0666) const;

 private:
  platform::UniqueFd fd_;
  std::string path_;
};

}  // namespace pellor_tessel
