// The watch's event log: one compact JSON line per record, appended and flushed to stable
// storage, in a size-bounded file with a fixed number of rotated backups, below the state
// directory and never reached through a link.
#pragma once

#include <cstdint>
#include <string>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/state_folder.hpp"

namespace pellor_tessel::watch {

inline constexpr int64_t MIN_EVENT_LOG_BYTES = 65536;
inline constexpr int64_t MAX_EVENT_LOG_BYTES = 67108864;
inline constexpr int64_t MIN_EVENT_LOG_BACKUPS = 1;
inline constexpr int64_t MAX_EVENT_LOG_BACKUPS = 10;

// Where an evidence file lies: its absolute path, the folders between the state directory and
// it (names separated by "/", empty when it lies in the state directory itself) and its name.
struct EvidencePath {
  std::string path;
  std::string folders;
  std::string name;
};

// Checks that path lies strictly below state_dir and that nothing between them, nor the
// path itself, is a link or reparse point; returns the absolute path. Throws WatchError.
std::string validate_evidence_path(const std::string& path, const std::string& state_dir);
// The same check; where the file lies.
EvidencePath locate_evidence_path(const std::string& path, const std::string& state_dir);
// The folder that holds an evidence file, opened from the state directory one folder at a time
// without following a link (StateFolder), so that whatever replaces a folder after the check
// is refused rather than written through; with create, missing folders are made first, the
// evidence file's own with folder_mode and those above it with default permissions. Throws
// OsError.
StateFolder open_evidence_folder(const std::string& state_dir, const EvidencePath& where,
                                 bool create, uint32_t folder_mode);

class RotatingNdjsonLog {
 public:
  // Validates the bounds, then the path; creates nothing. Throws WatchError.
  RotatingNdjsonLog(const std::string& path, const std::string& state_dir, int64_t max_bytes,
                    int64_t backups);
  // Appends one record as one line, rotating first when the line would not fit. Throws
  // WatchError. Loop thread only.
  void append(const json::Value& record);
  const std::string& path() const { return path_; }

 private:
  std::string backup_path(int64_t index) const;
  std::string backup_name(int64_t index) const;
  void rotate(const StateFolder& folder);
  void write_line(const StateFolder& folder, const std::string& line);

  std::string path_;
  EvidencePath where_;
  std::string state_dir_;
  int64_t max_bytes_;
  int64_t backups_;
};

}  // namespace pellor_tessel::watch
