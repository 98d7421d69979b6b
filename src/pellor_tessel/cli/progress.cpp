/*
 * Turns running scan counters into one line of text and keeps it on standard error from a
 * background thread. start() records the counters as a baseline and launches the thread; each tick
 * reads them again, subtracts the baseline, formats the figures and overwrites the previous frame.
 * mutex_ covers the stop flag, the baseline and the record of what is drawn, and the functions
 * ending in _locked need it held by the caller. The thread gives it up while it waits between
 * frames, which is when hold() and stop() get in.
 */
#include "pellor_tessel/cli/progress.hpp"

#include <cstdio>
#include <iostream>

#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/platform/terminal.hpp"

namespace pellor_tessel::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto UPDATE_INTERVAL = std::chrono::milliseconds(100);  // at most 10 updates/s
constexpr std::size_t DEFAULT_COLUMNS = 80;
// Below this many columns the path is left out; it also keeps path_room - 3 from going below zero.
constexpr std::size_t MIN_PATH_COLUMNS = 8;

std::string decimal(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

// Bytes in decimal units, as the rates are: "512 B", "35.2 MB".
std::string size_text(double bytes) {
  static const char* const UNITS[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  std::size_t unit = 0;
  // The unit check stops at PB, so larger values stay in PB. 35200000 is divided twice and prints
  // as "35.2 MB".
  while (bytes >= 1000 && unit + 1 < std::size(UNITS)) {
    bytes /= 1000;
    ++unit;
  }
  return (unit == 0 ? decimal(bytes, 0) : decimal(bytes, 1)) + " " + UNITS[unit];
}

// Fractions of a second are dropped: 65.9 gives "1:05" and 3725 gives "1:02:05". The value must
// not be negative, which format_progress ensures.
std::string elapsed_text(double seconds) {
  const auto total = static_cast<uint64_t>(seconds);
  char buffer[32];
  if (total >= 3600)
    std::snprintf(buffer, sizeof buffer, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(total / 3600),
                  static_cast<unsigned long long>(total / 60 % 60),
                  static_cast<unsigned long long>(total % 60));
  else
    std::snprintf(buffer, sizeof buffer, "%llu:%02llu", static_cast<unsigned long long>(total / 60),
                  static_cast<unsigned long long>(total % 60));
  return buffer;
}

}  // namespace

std::string format_progress(const ProgressFigures& f, std::size_t columns) {
  // Besides giving a usable width, this keeps columns - 1 below from wrapping around.
  if (columns == 0) columns = DEFAULT_COLUMNS;
  const double seconds = f.elapsed_seconds > 0 ? f.elapsed_seconds : 0;
  const double files_rate = seconds > 0 ? static_cast<double>(f.files) / seconds : 0;
  const double mb_rate = seconds > 0 ? static_cast<double>(f.bytes) / 1e6 / seconds : 0;
  std::string line = std::to_string(f.files) + " files, " +
                     size_text(static_cast<double>(f.bytes)) + ", " + std::to_string(f.matches) +
                     (f.matches == 1 ? " match" : " matches") + " | " + decimal(files_rate, 0) +
                     " files/s, " + decimal(mb_rate, 1) + " MB/s | " + elapsed_text(seconds);
  const std::size_t room = columns - 1;
  const std::size_t used = line.size();
  if (used > room) return line.substr(0, room);  // the figures are ASCII
  const std::string path = text::console_text(f.current_path);
  // The 3 is the " | " separator. With 80 columns and 60 used, room is 79 and the path gets 16; a
  // wider one becomes "..." and its last 13 columns.
  if (!path.empty() && room >= used + 3 + MIN_PATH_COLUMNS) {
    const std::size_t path_room = room - used - 3;
    line += " | ";
    if (text::display_width(path) <= path_room) {
      line += path;
    } else {
      line += "...";
      line += text::display_tail(path, path_room - 3);
    }
  }
  return line;
}

bool progress_wanted(bool option, bool json_output) {
  return option && !json_output && platform::stderr_is_terminal();
}

ProgressLine::ProgressLine(scan::ScanProgress& progress) : progress_(progress) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here
// at the latest.
ProgressLine::~ProgressLine() {
  stop();
}

void ProgressLine::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second start while drawing changes nothing and keeps the first baseline.
  if (thread_.joinable()) return;
  // Counted from here: the watch's counters run on between its passes.
  base_time_ = Clock::now();
  base_files_ = progress_.files_hashed.load(std::memory_order_relaxed);
  base_bytes_ = progress_.bytes_hashed.load(std::memory_order_relaxed);
  base_matches_ = progress_.matches.load(std::memory_order_relaxed);
  // stop() leaves this true; without the reset a restarted thread would draw one frame and end.
  stopping_ = false;
  thread_ = std::thread([this] {
    platform::keep_interrupts_off_this_thread();
    run();
  });
}

void ProgressLine::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with the mutex released, because run() must take it again to see stopping_ and return.
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  erase_locked();
}

// The mutex is not recursive: calling start(), stop() or hold() again on the thread that holds the
// returned lock would deadlock.
std::unique_lock<std::mutex> ProgressLine::hold() {
  std::unique_lock<std::mutex> lock(mutex_);
  erase_locked();
  return lock;
}

void ProgressLine::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The first frame at once, so even a short scan shows that it ran.
  draw_locked();
  while (!wake_.wait_for(lock, UPDATE_INTERVAL, [this] { return stopping_; })) draw_locked();
}

void ProgressLine::draw_locked() {
  const auto now = Clock::now();
  const uint64_t files = progress_.files_hashed.load(std::memory_order_relaxed);
  const uint64_t bytes = progress_.bytes_hashed.load(std::memory_order_relaxed);
  const uint64_t matches = progress_.matches.load(std::memory_order_relaxed);
  ProgressFigures figures;
  figures.files = files - base_files_;
  figures.bytes = bytes - base_bytes_;
  // An unsigned difference would wrap to a huge number if the match counter had dropped below its
  // baseline, so 0 is shown.
  figures.matches = matches >= base_matches_ ? matches - base_matches_ : 0;
  figures.elapsed_seconds = std::chrono::duration<double>(now - base_time_).count();
  figures.current_path = progress_.current_path();
  const std::string text = format_progress(figures, platform::stderr_columns());
  if (text == drawn_text_) return;
  const std::size_t width = text::display_width(text);
  std::string out = "\r" + text;
  // Blanks cover the tail of a longer previous frame: 60 columns after 75 adds 15 spaces.
  if (width < drawn_width_) out += std::string(drawn_width_ - width, ' ');
  std::cerr << out << std::flush;
  drawn_text_ = text;
  drawn_width_ = width;
}

void ProgressLine::erase_locked() {
  if (drawn_width_ == 0) return;
  std::cerr << '\r' << std::string(drawn_width_, ' ') << '\r' << std::flush;
  drawn_width_ = 0;
  // Cleared so that the next tick draws even when its text equals the erased one.
  drawn_text_.clear();
}

}  // namespace pellor_tessel::cli
