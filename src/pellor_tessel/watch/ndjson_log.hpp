// The watch's event log: one compact JSON line per record, appended and flushed to stable
// storage, in a size-bounded file with a fixed number of rotated backups, below the state
// directory and never reached through a link.
#pragma once

#include <cstdint>
#include <string>

#include "pellor_tessel/core/json.hpp"

namespace pellor_tessel::watch {

inline constexpr int64_t MIN_EVENT_LOG_BYTES = 65536;
inline constexpr int64_t MAX_EVENT_LOG_BYTES = 67108864;
inline constexpr int64_t MIN_EVENT_LOG_BACKUPS = 1;
inline constexpr int64_t MAX_EVENT_LOG_BACKUPS = 10;

// Checks that path lies strictly below state_dir and that nothing between them, nor the
// path itself, is a link or reparse point; returns the absolute path. Throws WatchError.
std::string validate_evidence_path(const std::string& path, const std::string& state_dir);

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
  void rotate();
  void write_line(const std::string& line);

  std::string path_;
  std::string state_dir_;
  int64_t max_bytes_;
  int64_t backups_;
};

}  // namespace pellor_tessel::watch
