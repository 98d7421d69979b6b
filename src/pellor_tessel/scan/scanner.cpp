#include "pellor_tessel/scan/scanner.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <numeric>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/matcher.hpp"
#include "pellor_tessel/scan/name_order.hpp"
#include "pellor_tessel/scan/scanner_hooks.hpp"

namespace pellor_tessel::scan {

namespace scanner_hooks {
void (*before_open)(const std::string& path) = nullptr;
void (*after_chunk)(const std::string& path, int64_t bytes_read) = nullptr;
}  // namespace scanner_hooks

namespace {

constexpr std::size_t ISSUE_MESSAGE_CHARS = 500;
// Chunks at least this large are hashed on a second thread while the literal search runs;
// below it the hand-over costs more than it saves.
constexpr std::size_t PARALLEL_CHUNK_BYTES = 256 * 1024;

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Listed and opened status describe different files when a known device or file number
// differs, or the size does. Modification times are left to the check after reading.
bool same_file(const platform::FileStatus& listed, const platform::FileStatus& opened) {
  if (listed.device != 0 && opened.device != 0 && listed.device != opened.device) return false;
  if (listed.size != opened.size) return false;
  if (listed.inode != 0 && opened.inode != 0 && listed.inode != opened.inode) return false;
  return true;
}

std::string hex_digest(const unsigned char* digest, unsigned length) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

void _issue(std::vector<ScanIssue>& issues, const std::string& path, const std::string& code,
            const std::string& error) {
  std::string message = error;
  std::replace(message.begin(), message.end(), '\r', ' ');
  std::replace(message.begin(), message.end(), '\n', ' ');
  issues.push_back(ScanIssue{path, code, cut_characters(message, ISSUE_MESSAGE_CHARS)});
}

bool code_point_less(const std::string& a, const std::string& b) {
  return compare_code_points(a, b) < 0;
}

struct DirectoryIdentity {
  uint64_t device;
  uint64_t inode;
  bool operator==(const DirectoryIdentity&) const = default;
};
struct DirectoryIdentityHash {
  std::size_t operator()(const DirectoryIdentity& id) const noexcept {
    return std::hash<uint64_t>()(id.inode * 0x9E3779B97F4A7C15ULL ^ id.device);
  }
};

// Hashes one chunk at a time on a helper thread, so a large file costs about the slower of
// hashing and searching instead of their sum. The caller hands over a chunk with start and
// must wait before it touches the buffer or the digest state again.
class ChunkHasher {
 public:
  ChunkHasher() = default;
  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;
  ~ChunkHasher() {
    if (!thread_.joinable()) return;
    wait();
    stop_ = true;
    job_.release();
    thread_.join();
  }
  // Starts hashing; false when no helper thread can be had (the caller hashes itself).
  bool start(EVP_MD_CTX* ctx, const unsigned char* data, std::size_t size) {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    ctx_ = ctx;
    data_ = data;
    size_ = size;
    pending_ = true;
    job_.release();
    return true;
  }
  // Waits for the chunk in hand, if any; whether hashing it succeeded.
  bool wait() {
    if (!pending_) return true;
    done_.acquire();
    pending_ = false;
    return ok_;
  }

 private:
  void run() {
    while (true) {
      job_.acquire();
      if (stop_) return;
      ok_ = EVP_DigestUpdate(ctx_, data_, size_) == 1;
      done_.release();
    }
  }
  std::thread thread_;
  std::binary_semaphore job_{0};
  std::binary_semaphore done_{0};
  bool stop_ = false;
  bool pending_ = false;
  bool ok_ = true;
  EVP_MD_CTX* ctx_ = nullptr;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

struct Scanner::Impl {
  std::vector<Rule> rules;  // by rule_id
  ScannerConfig config;
  std::vector<std::string> excluded_keys;
  std::vector<std::size_t> literal_rules;                    // indices into rules
  std::vector<std::pair<std::string, std::size_t>> digests;  // (digest, rule index), sorted
  std::optional<LiteralMatcher> matcher;
  std::unique_ptr<EVP_MD, MdDeleter> sha256;

  // Working state of one scan; nothing survives the call.
  struct Run {
    ScanStats stats;
    std::vector<ScanIssue> issues;
    std::vector<FileFinding> findings;
    LiteralMatcher::Stream stream;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> hash;
    // Files being inspected by the pool right now, and the cores there are; a chunk is hashed on
    // the helper thread only while a core is left over, so a busy pool is not oversubscribed.
    const std::atomic<unsigned>* busy = nullptr;
    unsigned cores = 0;
    ChunkHasher hasher;  // last, so it stops before the buffers and state it reads go away
    Run(const LiteralMatcher& m, std::size_t chunk) : stream(m, chunk), hash(EVP_MD_CTX_new()) {
      if (!hash) throw std::bad_alloc();
    }
  };

  bool _is_excluded_key(const std::string& key) const {
    for (const auto& excluded : excluded_keys)
      if (path_within(key, excluded)) return true;
    return false;
  }

  template <typename OnFile>
  void _iter_regular_files(const std::string& root, ScanStats& stats,
                           std::vector<ScanIssue>& issues, OnFile&& on_file) const;
  std::optional<FileFinding> _scan_file(const std::string& path, const platform::FileStatus& before,
                                        Run& run) const;
  class Pool;
};

// Inspects files on worker threads while the walk goes on. Files are numbered in walk order and
// their outcomes are merged in that order, so findings, issues and counters come out exactly as
// one thread would produce them. At most `capacity` files are in flight (queued, in work or done
// but not merged), which bounds memory; each worker owns one chunk buffer.
class Scanner::Impl::Pool {
 public:
  Pool(const Scanner::Impl& impl, Scanner::Impl::Run& out, unsigned workers)
      : impl_(impl), out_(out), cores_(workers), slots_(2 * static_cast<std::size_t>(workers)) {
    const auto chunk = static_cast<std::size_t>(impl.config.chunk_bytes);
    try {
      // Every worker's state exists before the first thread starts, so no thread ever sees
      // the list grow.
      for (unsigned i = 0; i < workers; ++i) {
        runs_.push_back(std::make_unique<Scanner::Impl::Run>(*impl.matcher, chunk));
        runs_.back()->busy = &busy_;
        runs_.back()->cores = cores_;
      }
      for (auto& run : runs_) threads_.emplace_back([this, state = run.get()] { work(*state); });
    } catch (...) {
      shut_down();
      throw;
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { shut_down(); }

  // Hands one file over; waits first while the pool is full. Throws what a worker failed with
  // (Interrupted on Ctrl-C) once every worker has stopped.
  void submit(const std::string& path, const platform::FileStatus& status) {
    std::unique_lock lock(mutex_);
    while (next_submit_ - next_merge_ >= slots_.size()) wait_and_merge(lock);
    Slot& slot = slots_[next_submit_ % slots_.size()];
    slot.path = path;
    slot.status = status;
    slot.done = false;
    queue_.push_back(next_submit_++);
    work_ready_.notify_one();
    merge_done(lock);
  }

  // Merges everything still in flight and stops the workers.
  void finish() {
    {
      std::unique_lock lock(mutex_);
      while (next_merge_ < next_submit_) wait_and_merge(lock);
    }
    shut_down();
  }

 private:
  struct Slot {
    std::string path;
    platform::FileStatus status;
    bool done = false;
    std::optional<FileFinding> finding;
    std::vector<ScanIssue> issues;
    ScanStats stats;
  };

  void work(Scanner::Impl::Run& run) {
    std::unique_lock lock(mutex_);
    while (true) {
      work_ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Slot& slot = slots_[queue_.front() % slots_.size()];
      queue_.pop_front();
      busy_.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      run.stats = ScanStats{};
      run.issues.clear();
      std::exception_ptr error;
      try {
        slot.finding = impl_._scan_file(slot.path, slot.status, run);
        slot.issues = std::move(run.issues);
        slot.stats = run.stats;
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
      slot.done = true;
      merged_ready_.notify_all();
    }
  }

  void merge_done(std::unique_lock<std::mutex>& lock) {
    (void)lock;
    while (next_merge_ < next_submit_) {
      Slot& slot = slots_[next_merge_ % slots_.size()];
      if (!slot.done) break;
      if (slot.finding) out_.findings.push_back(std::move(*slot.finding));
      slot.finding.reset();
      for (auto& issue : slot.issues) out_.issues.push_back(std::move(issue));
      slot.issues.clear();
      out_.stats.skipped_too_large += slot.stats.skipped_too_large;
      out_.stats.files_hashed += slot.stats.files_hashed;
      out_.stats.bytes_hashed += slot.stats.bytes_hashed;
      ++next_merge_;
    }
  }

  void wait_and_merge(std::unique_lock<std::mutex>& lock) {
    merged_ready_.wait(lock, [this] { return stop_ || slots_[next_merge_ % slots_.size()].done; });
    if (stop_ && error_) {
      const std::exception_ptr error = error_;
      lock.unlock();
      shut_down();
      std::rethrow_exception(error);
    }
    merge_done(lock);
  }

  void shut_down() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_ready_.notify_all();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

  const Scanner::Impl& impl_;
  Scanner::Impl::Run& out_;
  const unsigned cores_;
  std::vector<std::unique_ptr<Scanner::Impl::Run>> runs_;
  std::vector<std::thread> threads_;
  std::vector<Slot> slots_;
  std::deque<uint64_t> queue_;
  uint64_t next_submit_ = 0;
  uint64_t next_merge_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
  std::atomic<unsigned> busy_{0};
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable merged_ready_;
};

Scanner::Scanner(std::vector<Rule> rules, ScannerConfig config) : impl_(std::make_unique<Impl>()) {
  if (config.max_file_bytes < 1 || config.max_file_bytes > MAX_FILE_BYTES_LIMIT)
    throw ScanConfigurationError("max_file_bytes must be between 1 and 16 GiB");
  if (config.chunk_bytes < MIN_CHUNK_BYTES || config.chunk_bytes > MAX_CHUNK_BYTES)
    throw ScanConfigurationError("chunk_bytes must be between 4096 and 16 MiB");
  std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) {
    return code_point_less(a.rule_id, b.rule_id);
  });
  for (std::size_t i = 1; i < rules.size(); ++i)
    if (rules[i].rule_id == rules[i - 1].rule_id)
      throw ScanConfigurationError("rule IDs must be unique");
  for (const auto& rule : rules)
    if (rule.kind == KIND_SHA256 && (!rule.digest || rule.digest->empty()))
      throw ScanConfigurationError("SHA-256 rule has no digest: " + rule.rule_id);
  for (const auto& rule : rules)
    if (rule.kind == KIND_LITERAL && (!rule.literal || rule.literal->empty()))
      throw ScanConfigurationError("literal rule has no pattern: " + rule.rule_id);

  Impl& impl = *impl_;
  std::vector<std::string> literals;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].kind == KIND_LITERAL) {
      impl.literal_rules.push_back(i);
      literals.push_back(*rules[i].literal);
    } else if (rules[i].kind == KIND_SHA256) {
      impl.digests.emplace_back(*rules[i].digest, i);
    }
  }
  std::sort(impl.digests.begin(), impl.digests.end());
  impl.matcher.emplace(literals);
  for (const auto& path : config.excluded_paths) impl.excluded_keys.push_back(path_key(path));
  impl.rules = std::move(rules);
  impl.config = std::move(config);
  impl.sha256.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!impl.sha256) throw std::runtime_error("SHA-256 is not available");
}

Scanner::~Scanner() = default;
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;

const std::vector<Rule>& Scanner::rules() const {
  return impl_->rules;
}
const ScannerConfig& Scanner::config() const {
  return impl_->config;
}

template <typename OnFile>
void Scanner::Impl::_iter_regular_files(const std::string& root, ScanStats& stats,
                                        std::vector<ScanIssue>& issues, OnFile&& on_file) const {
  const std::string root_key = path_key(root);
  if (_is_excluded_key(root_key)) {
    ++stats.skipped_excluded;
    return;
  }
  platform::FileStatus root_status;
  try {
    root_status = platform::lstat(root);
  } catch (const std::system_error& e) {
    _issue(issues, root, "root_unreadable", e.what());
    return;
  }
  if (root_status.is_link()) {
    ++stats.skipped_symlinks;
    return;
  }
  if (root_status.is_regular()) {
    on_file(root, root_key, root_status);
    return;
  }
  if (!root_status.is_directory()) {
    ++stats.skipped_special;
    return;
  }

  const uint64_t root_device = root_status.device;
  // Explicit stack: a tree of any depth costs memory for the directories still pending,
  // never stack frames.
  std::vector<std::string> stack{root};
  std::unordered_set<DirectoryIdentity, DirectoryIdentityHash> visited;
  std::vector<std::string> children;
  while (!stack.empty()) {
    const std::string directory = std::move(stack.back());
    stack.pop_back();
    platform::check_interrupt();

    platform::FileStatus status;
    try {
      status = platform::lstat(directory);
    } catch (const std::system_error& e) {
      _issue(issues, directory, "directory_unreadable", e.what());
      continue;
    }
    if (status.inode != 0 && !visited.insert({status.device, status.inode}).second) {
      ++stats.skipped_symlinks;
      continue;
    }

    std::vector<std::string> names;
    try {
      // List through a descriptor opened without following a link and checked against the
      // status just read, so a directory swapped for a link or another directory in between
      // is not listed in its place.
      const platform::UniqueFd fd = platform::open_directory_nofollow(directory);
      const platform::FileStatus opened = platform::fstat(fd.get(), directory);
      if (opened.device != status.device || opened.inode != status.inode) {
        _issue(issues, directory, "directory_unreadable", "directory identity changed");
        continue;
      }
      names = platform::list_directory(fd.get(), directory);
    } catch (const std::system_error& e) {
      _issue(issues, directory, "directory_unreadable", e.what());
      continue;
    }
    sort_entry_names(names);
    // A listing that changes while it is read may repeat a name; one visit is enough.
    names.erase(std::unique(names.begin(), names.end()), names.end());

    children.clear();
    for (const auto& name : names) {
      std::string path = join_path(directory, name);
      std::string key = path_key(path);
      if (_is_excluded_key(key)) {
        ++stats.skipped_excluded;
        continue;
      }
      platform::FileStatus entry;
      try {
        entry = platform::lstat(path);
      } catch (const std::system_error& e) {
        _issue(issues, path, "entry_unreadable", e.what());
        continue;
      }
      if (entry.is_link()) {
        ++stats.skipped_symlinks;
      } else if (entry.is_directory()) {
        if (!config.cross_filesystems && root_device != 0 && entry.device != 0 &&
            root_device != entry.device) {
          ++stats.skipped_filesystems;
        } else {
          children.push_back(std::move(path));
        }
      } else if (entry.is_regular()) {
        on_file(path, key, entry);
      } else {
        ++stats.skipped_special;
      }
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
}

std::optional<FileFinding> Scanner::Impl::_scan_file(const std::string& path,
                                                     const platform::FileStatus& before,
                                                     Run& run) const {
  if (scanner_hooks::before_open) scanner_hooks::before_open(path);
  platform::UniqueFd fd;
  try {
    fd = platform::open_read_nofollow(path);
  } catch (const std::system_error& e) {
    _issue(run.issues, path, "file_open_failed", e.what());
    return std::nullopt;
  }
  try {
    const platform::FileStatus opened = platform::fstat(fd.get(), path);
    if (!opened.is_regular() || !same_file(before, opened)) {
      _issue(run.issues, path, "file_changed_before_scan", "file identity changed");
      return std::nullopt;
    }
    const int64_t max_bytes = config.max_file_bytes;
    if (opened.size > max_bytes) {
      ++run.stats.skipped_too_large;
      return std::nullopt;
    }

    EVP_MD_CTX* hash = run.hash.get();
    if (EVP_DigestInit_ex(hash, sha256.get(), nullptr) != 1)
      throw std::runtime_error("SHA-256 cannot be started");
    LiteralMatcher::Stream& stream = run.stream;
    stream.reset();
    int64_t count = 0;
    while (true) {
      platform::check_interrupt();
      unsigned char* chunk = stream.chunk_buffer();
      const std::size_t n = platform::read_some(fd.get(), chunk, stream.chunk_capacity(), path);
      if (n == 0) break;
      count += static_cast<int64_t>(n);
      if (count > max_bytes) {
        ++run.stats.skipped_too_large;
        return std::nullopt;
      }
      const bool parallel =
          n >= PARALLEL_CHUNK_BYTES &&
          (run.busy == nullptr || run.busy->load(std::memory_order_relaxed) < run.cores) &&
          run.hasher.start(hash, chunk, n);
      if (!parallel && EVP_DigestUpdate(hash, chunk, n) != 1)
        throw std::runtime_error("SHA-256 failed");
      try {
        stream.search(n);
      } catch (...) {
        run.hasher.wait();
        throw;
      }
      if (!run.hasher.wait()) throw std::runtime_error("SHA-256 failed");
      stream.advance(n);
      if (scanner_hooks::after_chunk) scanner_hooks::after_chunk(path, count);
    }

    const platform::FileStatus after = platform::fstat(fd.get(), path);
    if (after.size != opened.size || after.mtime_ns != opened.mtime_ns || count != opened.size) {
      _issue(run.issues, path, "file_changed_during_scan", "file changed while hashing");
      return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_length = 0;
    if (EVP_DigestFinal_ex(hash, digest, &digest_length) != 1)
      throw std::runtime_error("SHA-256 failed");
    const std::string sha = hex_digest(digest, digest_length);
    ++run.stats.files_hashed;
    run.stats.bytes_hashed += static_cast<uint64_t>(count);

    std::vector<std::size_t> matched;
    for (std::size_t i = 0; i < literal_rules.size(); ++i)
      if (stream.matched(i)) matched.push_back(literal_rules[i]);
    const auto first = std::lower_bound(
        digests.begin(), digests.end(), sha,
        [](const auto& entry, const std::string& value) { return entry.first < value; });
    for (auto it = first; it != digests.end() && it->first == sha; ++it)
      matched.push_back(it->second);
    if (matched.empty()) return std::nullopt;
    // Rule indices follow rule_id order, so sorting them sorts the matches.
    std::sort(matched.begin(), matched.end());

    FileFinding finding;
    finding.path = path;
    finding.sha256 = sha;
    finding.size = count;
    finding.modified_at = format_utc_ns(opened.mtime_ns);
    std::vector<std::string> severities;
    for (const std::size_t index : matched) {
      finding.matches.push_back(RuleMatch::from_rule(rules[index]));
      severities.push_back(rules[index].severity);
    }
    finding.severity = highest_severity(severities);
    return finding;
  } catch (const std::system_error& e) {
    _issue(run.issues, path, "file_read_failed", e.what());
    return std::nullopt;
  }
}

ScanResult Scanner::scan(const std::vector<std::string>& roots) const {
  if (roots.empty()) throw ScanConfigurationError("at least one scan path is required");
  const Impl& impl = *impl_;
  ScanResult result;
  result.started_at = format_utc();

  const std::size_t count = roots.size();
  std::vector<std::string> absolute(count), keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    absolute[i] = absolute_path(roots[i]);
    keys[i] = path_key(absolute[i]);
  }
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return code_point_less(keys[a], keys[b]); });

  Impl::Run run(*impl.matcher, static_cast<std::size_t>(impl.config.chunk_bytes));
  run.stats.roots_requested = count;

  unsigned workers = impl.config.worker_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  // The test seams must see files opened and read one after another, in walk order.
  if (scanner_hooks::before_open || scanner_hooks::after_chunk) workers = 1;
  std::optional<Impl::Pool> pool;
  if (workers > 1) {
    try {
      pool.emplace(impl, run, workers);
    } catch (const std::system_error&) {
      // No threads to be had: inspect on this thread instead.
    }
  }

  // A file can come up a second time only through a later root that overlaps the current
  // one, so only keys inside such a root are remembered; disjoint roots cost no memory.
  std::unordered_set<std::string> seen;
  for (std::size_t position = 0; position < count; ++position) {
    const std::size_t index = order[position];
    std::vector<const std::string*> later_overlaps;
    for (std::size_t later = position + 1; later < count; ++later) {
      const std::string& other = keys[order[later]];
      if (path_within(other, keys[index]) || path_within(keys[index], other))
        later_overlaps.push_back(&other);
    }
    impl._iter_regular_files(
        absolute[index], run.stats, run.issues,
        [&](const std::string& path, const std::string& key, const platform::FileStatus& status) {
          if (!seen.empty() && seen.count(key)) return;
          for (const std::string* other : later_overlaps) {
            if (path_within(key, *other)) {
              seen.insert(key);
              break;
            }
          }
          platform::check_interrupt();
          if (pool) {
            pool->submit(path, status);
          } else if (auto finding = impl._scan_file(path, status, run)) {
            run.findings.push_back(std::move(*finding));
          }
        });
  }
  if (pool) pool->finish();

  // Sort keys are computed once per record; both sorts are stable.
  {
    std::vector<std::pair<std::string, std::size_t>> order_keys;
    for (std::size_t i = 0; i < run.findings.size(); ++i)
      order_keys.emplace_back(case_normalized(run.findings[i].path), i);
    std::stable_sort(order_keys.begin(), order_keys.end(), [](const auto& a, const auto& b) {
      return code_point_less(a.first, b.first);
    });
    for (const auto& [key, i] : order_keys) result.findings.push_back(std::move(run.findings[i]));
  }
  {
    std::vector<std::pair<std::string, std::size_t>> order_keys;
    for (std::size_t i = 0; i < run.issues.size(); ++i)
      order_keys.emplace_back(case_normalized(run.issues[i].path), i);
    std::stable_sort(order_keys.begin(), order_keys.end(), [&](const auto& a, const auto& b) {
      const int c = compare_code_points(a.first, b.first);
      if (c != 0) return c < 0;
      return code_point_less(run.issues[a.second].code, run.issues[b.second].code);
    });
    for (const auto& [key, i] : order_keys) result.issues.push_back(std::move(run.issues[i]));
  }

  result.stats = run.stats;
  result.stats.findings = result.findings.size();
  result.stats.errors = result.issues.size();
  result.roots = std::move(absolute);
  result.completed_at = format_utc();
  return result;
}

}  // namespace pellor_tessel::scan
