// Folders below the state directory, held open while the program reads and writes in them.
// Every folder below the state directory is opened one component at a time without following
// a link, and every file in it is read, written, locked and removed relative to the held
// folder without following a link, so a link put in place of `status`, `feed`, `quarantine`,
// `vault` or anything below them cannot carry the program's reads or writes into another
// directory; the state directory itself is taken as the user named it (its links resolved
// once, when the folder is opened).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel {

// The mode of state folders that need no narrowing: the platform's default permissions.
inline constexpr uint32_t DEFAULT_FOLDER_MODE = 0777;

class StagedFile;

class StateFolder {
 public:
  // Opens state_dir joined with relative ("status", "quarantine/entries"; components separated
  // by "/"), creating the state directory and missing folders when create is true: the last
  // folder with mode (and, for a private mode, narrowed to it whether new or not, a failure to
  // narrow ignored), the others with default permissions. Throws OsError: a link in place of a
  // folder below the state directory is refused with the message "PATH: state folder must be a
  // directory, not a link" (ELOOP), anything else that is no directory with "PATH: Not a
  // directory" (ENOTDIR).
  StateFolder(const std::string& state_dir, const std::string& relative, bool create = true,
              uint32_t mode = DEFAULT_FOLDER_MODE);
  // The same without creating anything; nothing when the state directory or one of the folders
  // does not exist.
  static std::optional<StateFolder> open_existing(const std::string& state_dir,
                                                  const std::string& relative);

  StateFolder(StateFolder&&) noexcept = default;
  StateFolder& operator=(StateFolder&&) noexcept = default;

  // The folder name in this one, refused as above; created with mode when create is true.
  StateFolder folder(const std::string& name, bool create,
                     uint32_t mode = DEFAULT_FOLDER_MODE) const;
  // The folder name in this one, or nothing when nothing has that name.
  std::optional<StateFolder> existing_folder(const std::string& name) const;

  int fd() const { return fd_.get(); }
  // The folder's path as spelled through the state directory, for messages.
  const std::string& path() const { return path_; }
  std::string path_of(const std::string& name) const;

  // Whether anything (a link included) has the name in this folder.
  bool contains(const std::string& name) const;
  // Reads the regular file name in this folder, to at most bound bytes (BoundedRead), never
  // following a link and never waiting on a FIFO. Throws OsError: a link fails with ELOOP, a
  // folder with EISDIR and any other file that is not regular with ENXIO ("PATH: not a
  // regular file").
  BoundedRead read(const std::string& name, std::size_t bound) const;
  // The same, or nothing when the file does not exist.
  std::optional<BoundedRead> read_if_present(const std::string& name, std::size_t bound) const;

  // Replaces the file name in this folder by data: a hidden temporary file in the folder,
  // synced, renamed over the name within the folder, then the folder synced. Throws OsError;
  // on failure the file keeps its previous content and no temporary file stays behind.
  void write_atomically(const std::string& name, std::string_view data,
                        uint32_t mode = DEFAULT_FILE_MODE) const;
  // A readable JSON document followed by one line feed, written atomically.
  void write_json(const std::string& name, const json::Value& value,
                  uint32_t mode = DEFAULT_FILE_MODE) const;
  // The first half of write_atomically: the new content complete and synced under a hidden
  // name beside the file, put in place by StagedFile::commit. Throws OsError.
  [[nodiscard]] StagedFile stage(const std::string& name, std::string_view data,
                                 uint32_t mode = DEFAULT_FILE_MODE) const;
  [[nodiscard]] StagedFile stage_json(const std::string& name, const json::Value& value,
                                      uint32_t mode = DEFAULT_FILE_MODE) const;
  // Creates the file name with data unless something has that name already, which is never
  // replaced: written whole under a hidden name, then linked into place. Whether this call
  // created it. Throws OsError.
  bool create_new(const std::string& name, std::string_view data,
                  uint32_t mode = DEFAULT_FILE_MODE) const;
  // Removes the file name (never a folder, never what a link leads to); whether there was one.
  // Throws OsError.
  bool remove(const std::string& name) const;

  // The exclusive, non-waiting lock on the lock file name in this folder (created when
  // missing; a link or a special file refused); nothing when another holder has it. Throws
  // OsError.
  [[nodiscard]] std::optional<FileLock> try_lock(const std::string& name,
                                                 uint32_t mode = 0666) const;
  // A shared lock on the lock file name, waiting while an exclusive holder has it.
  [[nodiscard]] FileLock lock_shared(const std::string& name, uint32_t mode = 0666) const;

 private:
  StateFolder(platform::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  platform::UniqueFd fd_;
  std::string path_;
};

// New content of a file in a state folder, complete and synced under a hidden name beside it
// until commit puts it in place. The folder must outlive it; the hidden file goes with it
// unless committed.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();
  // Renames the staged content over the file and flushes the folder. Throws OsError; the
  // rename itself is the moment the new content takes the file's place.
  void commit();

 private:
  friend class StateFolder;
  StagedFile(const StateFolder& folder, std::string name, std::string temp)
      : folder_(&folder), name_(std::move(name)), temp_(std::move(temp)) {}

  const StateFolder* folder_;
  std::string name_;
  std::string temp_;  // empty once committed or handed on
};

}  // namespace pellor_tessel
