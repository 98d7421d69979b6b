#include "pellor_tessel/scan/pool.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "pellor_tessel/core/errors.hpp"

namespace pellor_tessel::scan {
namespace {

// Files in flight (queued, in work, or done but not merged) stay below this, whatever the
// worker count: each may hold its directory open, and memory stays bounded.
constexpr std::size_t MAX_FILES_IN_FLIGHT = 256;
constexpr std::size_t MAX_BATCH_FILES = 64;
// A batch is handed over early once it holds this many bytes, so large files spread over
// the workers instead of queueing behind each other.
constexpr int64_t MAX_BATCH_BYTES = 1 << 20;
// How often a waiting walk looks for Ctrl-C.
constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(50);

}  // namespace

void ScanTally::add(InspectionOutcome& outcome) {
  if (outcome.finding) findings.push_back(std::move(*outcome.finding));
  outcome.finding.reset();
  for (auto& finding : outcome.member_findings) findings.push_back(std::move(finding));
  outcome.member_findings.clear();
  if (stats.archives_inspected) {
    *stats.archives_inspected += outcome.archives_inspected;
    *stats.archive_members_inspected += outcome.archive_members_inspected;
  }
  for (auto& issue : outcome.issues) issues.push_back(std::move(issue));
  outcome.issues.clear();
  if (outcome.root_skipped) uninspected_roots.push_back(std::move(*outcome.root_skipped));
  if (outcome.verdict && verdicts)
    verdicts->record(outcome.verdict->evidence, outcome.verdict->digest.data(),
                     outcome.verdict->literals);
  outcome.verdict.reset();
  outcome.root_skipped.reset();
  stats.skipped_too_large += outcome.skipped_too_large;
  stats.skipped_special += outcome.skipped_special;
  stats.files_hashed += outcome.files_hashed;
  stats.bytes_hashed += outcome.bytes_hashed;
  if (outcome.skipped && on_skipped && *on_skipped)
    (*on_skipped)(outcome.skipped_path, *outcome.skipped);
}

InspectionPool::InspectionPool(const InspectionRules& rules, unsigned workers, ScanTally& tally)
    : tally_(tally) {
  const std::size_t batches = 2 * static_cast<std::size_t>(workers) + 1;
  batch_files_ = std::clamp<std::size_t>(MAX_FILES_IN_FLIGHT / batches, 1, MAX_BATCH_FILES);
  batches_.resize(batches);
  for (Batch& batch : batches_) {
    batch.jobs.resize(batch_files_);
    batch.outcomes.resize(batch_files_);
  }
  try {
    // Every worker's state exists before the first thread starts, so no thread ever sees
    // the list grow.
    for (unsigned i = 0; i < workers; ++i)
      inspectors_.push_back(std::make_unique<Inspector>(rules, &busy_, workers));
    for (auto& inspector : inspectors_)
      threads_.emplace_back([this, state = inspector.get()] { work(*state); });
  } catch (...) {
    shut_down();
    throw;
  }
}

InspectionPool::~InspectionPool() {
  shut_down();
}

void InspectionPool::submit(const std::shared_ptr<const OpenDirectory>& directory,
                            const std::string& name, const platform::FileStatus& status) {
  // The batch being filled is touched by the walk alone until it is handed over.
  Batch& batch = batches_[filling_ % batches_.size()];
  FileJob& job = batch.jobs[batch.size++];
  job.directory = directory;
  job.name.assign(name);
  job.status = status;
  batch.bytes += std::max<int64_t>(status.size, 0);
  // A worker waiting for work gets a batch a quarter full rather than wait for more.
  const bool full = batch.size == batch_files_ || batch.bytes >= MAX_BATCH_BYTES;
  const bool starving =
      4 * batch.size >= batch_files_ && idle_.load(std::memory_order_relaxed) != 0;
  if (!full && !starving) return;
  std::unique_lock lock(mutex_);
  hand_over(lock);
}

void InspectionPool::hand_over(std::unique_lock<std::mutex>& lock) {
  queue_.push_back(filling_++);
  work_ready_.notify_one();
  merge_done();
  // The next batch to fill must be merged (free) before the walk writes into it.
  while (filling_ - next_merge_ >= batches_.size()) wait_and_merge(lock);
}

void InspectionPool::finish() {
  std::unique_lock lock(mutex_);
  if (batches_[filling_ % batches_.size()].size > 0) hand_over(lock);
  while (next_merge_ < filling_) wait_and_merge(lock);
  lock.unlock();
  shut_down();
}

void InspectionPool::work(Inspector& inspector) {
  std::unique_lock lock(mutex_);
  while (true) {
    idle_.fetch_add(1, std::memory_order_relaxed);
    work_ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    idle_.fetch_sub(1, std::memory_order_relaxed);
    if (stop_) return;
    Batch& batch = batches_[queue_.front() % batches_.size()];
    queue_.pop_front();
    lock.unlock();
    busy_.fetch_add(1, std::memory_order_relaxed);
    std::exception_ptr error;
    try {
      for (std::size_t i = 0; i < batch.size; ++i)
        inspector.inspect(batch.jobs[i], batch.outcomes[i]);
    } catch (...) {
      error = std::current_exception();
    }
    busy_.fetch_sub(1, std::memory_order_relaxed);
    lock.lock();
    if (error) {
      if (!error_) error_ = error;
      stop_ = true;
      work_ready_.notify_all();
    }
    batch.done = true;
    merged_ready_.notify_all();
  }
}

void InspectionPool::merge_done() {
  while (next_merge_ < filling_) {
    Batch& batch = batches_[next_merge_ % batches_.size()];
    if (!batch.done) break;
    for (std::size_t i = 0; i < batch.size; ++i) {
      tally_.add(batch.outcomes[i]);
      batch.jobs[i].directory.reset();  // let the directory close
    }
    batch.size = 0;
    batch.bytes = 0;
    batch.done = false;
    ++next_merge_;
  }
}

void InspectionPool::wait_and_merge(std::unique_lock<std::mutex>& lock) {
  while (true) {
    if (stop_ && error_) stop_and_rethrow(lock, error_);
    if (batches_[next_merge_ % batches_.size()].done) break;
    // A worker may sit in a read that only a signal ends; the walk, not the worker, is the
    // thread that learns of Ctrl-C here, and it wakes them all.
    if (platform::interrupt_requested())
      stop_and_rethrow(lock, std::make_exception_ptr(Interrupted()));
    merged_ready_.wait_for(lock, INTERRUPT_POLL);
  }
  merge_done();
}

void InspectionPool::stop_and_rethrow(std::unique_lock<std::mutex>& lock,
                                      std::exception_ptr error) {
  lock.unlock();
  shut_down();
  std::rethrow_exception(std::move(error));
}

void InspectionPool::shut_down() noexcept {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (platform::interrupt_requested()) {
      // Repeat the wake-up until the worker leaves the read it waits in.
      while (true) {
        platform::wake_thread(thread.native_handle());
        std::unique_lock lock(mutex_);
        if (merged_ready_.wait_for(lock, std::chrono::milliseconds(20),
                                   [&] { return busy_.load() == 0; }))
          break;
      }
    }
    thread.join();
  }
  threads_.clear();
}

}  // namespace pellor_tessel::scan
