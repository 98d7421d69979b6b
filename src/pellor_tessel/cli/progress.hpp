// The progress line: one self-overwriting status line on a terminal's standard error while a
// scan runs, redrawn at most ten times a second from the scanner's running counters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "pellor_tessel/scan/progress.hpp"

namespace pellor_tessel::cli {

// What one progress line shows.
struct ProgressFigures {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t matches = 0;
  double elapsed_seconds = 0;
  std::string current_path;
};

// The text of one progress line, at most columns - 1 wide so the terminal never wraps it:
// counts, rates, elapsed time, then as much of the end of the current path as fits (its
// console form, shortened at the front with "...").
std::string format_progress(const ProgressFigures& figures, std::size_t columns);

// Whether a command should draw the line: asked for, not JSON, and standard error a terminal.
bool progress_wanted(bool option, bool json_output);

// Draws the line on standard error from its own thread between start() and stop(); each
// start counts from zero again (the watch starts and stops it around each pass).
class ProgressLine {
 public:
  explicit ProgressLine(scan::ScanProgress& progress);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void start();
  // Stops drawing and erases the line; nothing of it stays on the terminal.
  void stop();
  // Erases the line and keeps it down while the returned lock is held, so other output can
  // be printed in its place; it comes back at the next update.
  [[nodiscard]] std::unique_lock<std::mutex> hold();

 private:
  void run();
  void draw_locked();
  void erase_locked();

  scan::ScanProgress& progress_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  std::size_t drawn_width_ = 0;
  std::string drawn_text_;
  // When drawing started and the counters then.
  std::chrono::steady_clock::time_point base_time_;
  uint64_t base_files_ = 0, base_bytes_ = 0, base_matches_ = 0;
};

}  // namespace pellor_tessel::cli
