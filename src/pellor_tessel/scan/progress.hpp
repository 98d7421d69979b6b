// Live counters of a running scan for a progress display. The scanner only adds to them and
// offers the path it is reading; a display reads them from another thread at its own pace.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace pellor_tessel::scan {

class ScanProgress {
 public:
  // Files and bytes read to the end and hashed so far, and files on which a rule matched.
  // Bytes count while a file is read, so a large file shows movement.
  std::atomic<uint64_t> files_hashed{0};
  std::atomic<uint64_t> bytes_hashed{0};
  std::atomic<uint64_t> matches{0};

  // Display side: the path of the file started most recently, which is the one being read
  // now (or one of them, with several workers).
  std::string current_path() const {
    std::lock_guard lock(mutex_);
    return path_;
  }

  // Scanner side, at the start of every file: never waits; when the display is reading the
  // path just then, this one file is not shown, and the next one is.
  void offer_path(std::string_view path) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    path_.assign(path);
  }

 private:
  mutable std::mutex mutex_;
  std::string path_;
};

}  // namespace pellor_tessel::scan
