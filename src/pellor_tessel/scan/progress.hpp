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

  // Display side: the path offered most recently after the last call (or the one before when
  // none was offered since), and a request that the next file's path be published.
  std::string current_path() const {
    std::lock_guard lock(mutex_);
    wanted_.store(true, std::memory_order_relaxed);
    return path_;
  }

  // Scanner side: costs one relaxed load unless the display asked for a path since the last
  // one was published; never waits for the display.
  void offer_path(std::string_view path) {
    if (!wanted_.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    path_.assign(path);
    wanted_.store(false, std::memory_order_relaxed);
  }

 private:
  mutable std::atomic<bool> wanted_{true};
  mutable std::mutex mutex_;
  std::string path_;
};

}  // namespace pellor_tessel::scan
