// Stand-in until the scanner's progress counters land: same interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace pellor_tessel::scan {

struct ScanProgress {
  std::atomic<uint64_t> files_hashed{0};
  std::atomic<uint64_t> bytes_hashed{0};
  std::atomic<uint64_t> matches{0};
  void set_current_path(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_path_ = path;
  }
  std::string current_path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_path_;
  }

 private:
  mutable std::mutex mutex_;
  std::string current_path_;
};

}  // namespace pellor_tessel::scan
