// Inside the scanner: inspects files on worker threads while the walk goes on. Files are handed
// over in batches (one wake-up per batch, not per file) and numbered in walk order; outcomes
// are merged in that order, so findings, issues and counters come out exactly as one thread
// would produce them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pellor_tessel/scan/inspection.hpp"

namespace pellor_tessel::scan {

// Findings, issues and counters as the walk and the inspections produce them.
struct ScanTally {
  ScanStats stats;
  std::vector<ScanIssue> issues;
  std::vector<FileFinding> findings;
  // Told of the files an inspection skipped (ScannerConfig::on_skipped); may be null.
  const std::function<void(const std::string&, SkipReason)>* on_skipped = nullptr;
  // Moves one inspection's outcome in.
  void add(InspectionOutcome& outcome);
};

class InspectionPool {
 public:
  // Starts the workers; throws std::system_error when no thread can be started.
  InspectionPool(const InspectionRules& rules, unsigned workers, ScanTally& tally);
  InspectionPool(const InspectionPool&) = delete;
  InspectionPool& operator=(const InspectionPool&) = delete;
  ~InspectionPool();

  // Queues one file; merges finished batches, and waits while every batch is in flight.
  // Throws what a worker failed with (Interrupted on Ctrl-C) once every worker has stopped.
  void submit(const std::shared_ptr<const OpenDirectory>& directory, const std::string& name,
              const platform::FileStatus& status);
  // Hands over the partial batch, merges everything still in flight and stops the workers.
  void finish();

 private:
  struct Batch {
    std::vector<FileJob> jobs;  // entries and their strings are reused from batch to batch
    std::vector<InspectionOutcome> outcomes;
    std::size_t size = 0;
    int64_t bytes = 0;
    bool done = false;
  };

  void work(Inspector& inspector);
  void hand_over(std::unique_lock<std::mutex>& lock);
  void merge_done();
  void wait_and_merge(std::unique_lock<std::mutex>& lock);
  void stop_and_rethrow(std::unique_lock<std::mutex>& lock, std::exception_ptr error);
  void shut_down() noexcept;

  ScanTally& tally_;
  std::size_t batch_files_;
  std::vector<std::unique_ptr<Inspector>> inspectors_;
  std::vector<std::thread> threads_;
  std::vector<Batch> batches_;
  std::deque<uint64_t> queue_;
  uint64_t filling_ = 0;  // the batch the walk fills; batches below it are handed over
  uint64_t next_merge_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
  std::atomic<unsigned> busy_{0};
  std::atomic<unsigned> idle_{0};
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable merged_ready_;
};

}  // namespace pellor_tessel::scan
