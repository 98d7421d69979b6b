#include "pellor_tessel/scan/inspection.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "pellor_tessel/archive/reader.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/scan/name_order.hpp"

namespace pellor_tessel::scan {
namespace {

constexpr std::size_t ISSUE_MESSAGE_CHARS = 500;
// Chunks at least this large are hashed on a second thread while the literal search runs;
// below it the hand-over costs more than it saves.
constexpr std::size_t PARALLEL_CHUNK_BYTES = 256 * 1024;

// Listed and opened status describe different files when a known device or file number
// differs, or the size does. Modification times are left to the check after reading.
bool same_file(const platform::FileStatus& listed, const platform::FileStatus& opened) {
  if (listed.device != 0 && opened.device != 0 && listed.device != opened.device) return false;
  if (listed.size != opened.size) return false;
  if (listed.inode != 0 && opened.inode != 0 && listed.inode != opened.inode) return false;
  return true;
}

// Whether the bytes read may not be the file's: its size or modification time moved while it
// was read, or the count read is not the size it had.
bool content_changed(const platform::FileStatus& before, const platform::FileStatus& after,
                     int64_t count) {
  return after.size != before.size || after.mtime_ns != before.mtime_ns || count != before.size;
}

// Whether the change time moved while the file was read. It moves with the content and with
// the metadata alike, and no unprivileged process can set it back, unlike the modification
// time; 0 means the system keeps none.
bool change_time_moved(const platform::FileStatus& before, const platform::FileStatus& after) {
  return before.ctime_ns != 0 && after.ctime_ns != 0 && before.ctime_ns != after.ctime_ns;
}

// A change time this close to the start of a read (or later) might share its tick with a
// change that follows the read on a file system whose clock is coarse: no verdict stands on
// it, and the file is read again next time.
constexpr int64_t RECENT_CHANGE_NS = 2'000'000'000;

int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the digest as lower-case hex digits into out (2 * length characters).
std::string_view hex_digest(const unsigned char* digest, unsigned length, char* out) {
  static const char HEX[] = "0123456789abcdef";
  for (unsigned i = 0; i < length; ++i) {
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 15];
  }
  return {out, 2 * std::size_t{length}};
}

}  // namespace

void add_issue(std::vector<ScanIssue>& issues, const std::string& path, const char* code,
               const std::string& error) {
  std::string message = error;
  std::replace(message.begin(), message.end(), '\r', ' ');
  std::replace(message.begin(), message.end(), '\n', ' ');
  issues.push_back(ScanIssue{path, code, cut_characters(message, ISSUE_MESSAGE_CHARS)});
}

ChunkHasher::~ChunkHasher() {
  if (!thread_.joinable()) return;
  wait();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool ChunkHasher::start(EVP_MD_CTX* ctx, const unsigned char* data, std::size_t size) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ctx_ = ctx;
    data_ = data;
    size_ = size;
    job_ready_ = true;
  }
  pending_ = true;
  changed_.notify_all();
  return true;
}

bool ChunkHasher::wait() {
  if (!pending_) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return done_; });
  done_ = false;
  pending_ = false;
  return ok_;
}

void ChunkHasher::run() {
  while (true) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return job_ready_ || stop_; });
    if (stop_) return;
    job_ready_ = false;
    EVP_MD_CTX* const ctx = ctx_;
    const unsigned char* const data = data_;
    const std::size_t size = size_;
    lock.unlock();
    const bool ok = EVP_DigestUpdate(ctx, data, size) == 1;
    lock.lock();
    ok_ = ok;
    done_ = true;
    lock.unlock();
    changed_.notify_all();
  }
}

Inspector::Inspector(const InspectionRules& rules, const std::atomic<unsigned>* busy,
                     unsigned cores)
    : rules_(rules),
      busy_(busy),
      cores_(cores),
      stream_(*rules.matcher, static_cast<std::size_t>(rules.config->chunk_bytes)),
      hash_(EVP_MD_CTX_new()),
      along_possible_(Sha256::supported() && rules.matcher->wide_sampling()) {
  if (!hash_) throw std::bad_alloc();
}

platform::UniqueFd Inspector::open(const FileJob& job, InspectionOutcome& out) {
  const ScannerConfig& config = *rules_.config;
  if (config.hooks.before_open) config.hooks.before_open(path_);
  if (!job.directory) {
    try {
      // A root named as a link was resolved by the walk, which listed its target; the
      // same-file test below refuses whatever else the name may lead to by now.
      platform::UniqueFd fd = config.follow_root_links ? platform::open_read(path_)
                                                       : platform::open_read_nofollow(path_);
      // A root that is a file on a generated file system (/proc/kmsg, say) is counted like a
      // device: reading it might consume or trigger something, and it holds no stored data.
      if (platform::on_generated_file_system(fd.get())) {
        ++out.skipped_special;
        note_skip(out, SkipReason::SpecialFile);
        out.root_skipped = UninspectedRoot{path_, "a generated file"};
        return {};
      }
      return fd;
    } catch (const std::system_error& e) {
      add_issue(out.issues, path_, "file_open_failed", e.what());
      return {};
    }
  }
  int err = 0;
  platform::UniqueFd fd =
      platform::try_open_read_nofollow_at(job.directory->fd.get(), job.name.c_str(), &err);
  if (!fd.valid()) add_issue(out.issues, path_, "file_open_failed", OsError(err, path_).what());
  return fd;
}

void Inspector::inspect(const FileJob& job, InspectionOutcome& out) {
  out.clear();
  if (job.directory) {
    assign_file_path(path_, job.directory->path, job.name);
  } else {
    path_.assign(job.name);
  }
  ScanProgress* progress = rules_.config->progress;
  if (progress) progress->offer_path(path_);
  const auto& clock = rules_.config->hooks.wall_clock_ns;
  const int64_t read_started_ns = !rules_.note_verdicts ? 0 : clock ? clock() : wall_clock_ns();

  const platform::UniqueFd fd = open(job, out);
  if (!fd.valid()) return;
  try {
    const platform::FileStatus opened = platform::fstat(fd.get(), path_);
    if (!opened.is_regular() || !same_file(job.status, opened)) {
      add_issue(out.issues, path_, "file_changed_before_scan", "file identity changed");
      return;
    }
    if (opened.size > rules_.config->max_file_bytes) {
      ++out.skipped_too_large;
      note_skip(out, SkipReason::TooLarge);
      if (!job.directory) out.root_skipped = UninspectedRoot{path_, "a file above the size limit"};
      return;
    }
    std::optional<int64_t> count = read_all(fd.get(), opened.size, out);
    if (!count) return note_root_skip(job, out);
    platform::FileStatus after = platform::fstat(fd.get(), path_);
    bool changed = content_changed(opened, after, *count);
    if (!changed && change_time_moved(opened, after)) {
      // Size and modification time held, the change time did not: a change of permissions,
      // or a rewrite whose modification time was put back. The file is read once more from
      // the start; only a second change is one.
      platform::rewind_file(fd.get(), path_);
      const platform::FileStatus reread = after;
      count = read_all(fd.get(), reread.size, out);
      if (!count) return note_root_skip(job, out);
      after = platform::fstat(fd.get(), path_);
      changed = content_changed(reread, after, *count) || change_time_moved(reread, after);
    }
    if (changed) {
      add_issue(out.issues, path_, "file_changed_during_scan", "file changed while hashing");
      return;
    }
    conclude(job, fd.get(), opened, after, *count, read_started_ns, out);
  } catch (const std::system_error& e) {
    add_issue(out.issues, path_, "file_read_failed", e.what());
  }
}

void Inspector::note_root_skip(const FileJob& job, InspectionOutcome& out) {
  // read_all gives nothing only for a file that grew past the size bound while read.
  if (!job.directory && out.skipped_too_large != 0)
    out.root_skipped = UninspectedRoot{path_, "a file above the size limit"};
}

std::optional<int64_t> Inspector::read_all(int fd, int64_t size, InspectionOutcome& out) {
  const ScannerConfig& config = *rules_.config;
  EVP_MD_CTX* hash = hash_.get();
  // A file read in chunks large enough to hash on another thread is hashed there while a core
  // is spare when it is opened, as in every build; otherwise its digest is taken along.
  along_used_ =
      along_possible_ && (size < static_cast<int64_t>(PARALLEL_CHUNK_BYTES) ||
                          (busy_ != nullptr && busy_->load(std::memory_order_relaxed) >= cores_));
  if (along_used_)
    along_.reset();
  else if (EVP_DigestInit_ex(hash, rules_.sha256, nullptr) != 1)
    throw std::runtime_error("SHA-256 cannot be started");
  stream_.reset();
  container_ = false;
  int64_t count = 0;
  // The file is read up to the size it had at open and no further: a file that keeps growing
  // (a log being written) would otherwise be read for as long as it grows.
  while (count < size) {
    platform::check_interrupt();
    unsigned char* chunk = stream_.chunk_buffer();
    const std::size_t want =
        static_cast<std::size_t>(std::min<int64_t>(size - count, stream_.chunk_capacity()));
    const std::size_t n = platform::read_some(fd, chunk, want, path_);
    if (n == 0) return count;  // shrank: the caller sees the count differ from the size
    if (count == 0 && config.archives.enabled) container_ = archive::looks_like_container(chunk, n);
    count += static_cast<int64_t>(n);
    const bool parallel = !along_used_ && n >= PARALLEL_CHUNK_BYTES &&
                          (busy_ == nullptr || busy_->load(std::memory_order_relaxed) < cores_) &&
                          hasher_.start(hash, chunk, n);
    if (!parallel && !along_used_ && EVP_DigestUpdate(hash, chunk, n) != 1)
      throw std::runtime_error("SHA-256 failed");
    try {
      stream_.search(n, along_used_ ? &along_ : nullptr);
    } catch (...) {
      hasher_.wait();
      throw;
    }
    if (!hasher_.wait()) throw std::runtime_error("SHA-256 failed");
    stream_.advance(n);
    if (config.progress) config.progress->bytes_hashed.fetch_add(n, std::memory_order_relaxed);
    if (config.hooks.after_chunk) config.hooks.after_chunk(path_, count);
  }
  // Any byte past the size at open is growth. One bounded read tells whether it takes the
  // count past the size bound (a skip) or not (a change); its bytes are never hashed.
  platform::check_interrupt();
  const int64_t room = config.max_file_bytes - count + 1;
  const std::size_t probe =
      static_cast<std::size_t>(std::clamp<int64_t>(room, 1, stream_.chunk_capacity()));
  const std::size_t grown = platform::read_some(fd, stream_.chunk_buffer(), probe, path_);
  if (grown == 0) return count;
  if (count + static_cast<int64_t>(grown) > config.max_file_bytes) {
    ++out.skipped_too_large;
    note_skip(out, SkipReason::TooLarge);
    return std::nullopt;
  }
  return count + static_cast<int64_t>(grown);
}

void Inspector::note_skip(InspectionOutcome& out, SkipReason reason) const {
  if (!rules_.config->on_skipped) return;
  out.skipped = reason;
  out.skipped_path = path_;
}

void Inspector::inspect_stream(int fd, const std::string& path, InspectionOutcome& out) {
  out.clear();
  path_.assign(path);
  const ScannerConfig& config = *rules_.config;
  along_used_ = false;
  try {
    EVP_MD_CTX* hash = hash_.get();
    if (EVP_DigestInit_ex(hash, rules_.sha256, nullptr) != 1)
      throw std::runtime_error("SHA-256 cannot be started");
    stream_.reset();
    int64_t count = 0;
    for (;;) {
      platform::check_interrupt();
      unsigned char* chunk = stream_.chunk_buffer();
      // Never more than one byte past the bound: that byte is what tells the stream is larger.
      const std::size_t want = static_cast<std::size_t>(
          std::min<int64_t>(stream_.chunk_capacity(), config.max_file_bytes - count + 1));
      const std::size_t n = platform::read_some(fd, chunk, want, path_);
      if (n == 0) break;
      count += static_cast<int64_t>(n);
      if (count > config.max_file_bytes) {
        ++out.skipped_too_large;
        note_skip(out, SkipReason::TooLarge);
        return;
      }
      if (EVP_DigestUpdate(hash, chunk, n) != 1) throw std::runtime_error("SHA-256 failed");
      stream_.feed(n);
    }
    platform::FileStatus read;
    try {
      // A redirected file has a modification time of its own; a pipe's is when it was written.
      read.mtime_ns = platform::fstat(fd, path_).mtime_ns;
    } catch (const std::system_error&) {
      read.mtime_ns = wall_clock_ns();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    conclude_read(read, count, out, digest);
  } catch (const std::system_error& e) {
    add_issue(out.issues, path_, "file_read_failed", e.what());
  }
}

void Inspector::conclude_read(const platform::FileStatus& opened, int64_t count,
                              InspectionOutcome& out, unsigned char (&digest)[EVP_MAX_MD_SIZE]) {
  if (along_used_) {
    unsigned char taken[Sha256::SIZE];
    along_.finish(taken);
    std::copy(std::begin(taken), std::end(taken), digest);
  } else {
    unsigned digest_length = 0;
    if (EVP_DigestFinal_ex(hash_.get(), digest, &digest_length) != 1 || digest_length != 32)
      throw std::runtime_error("SHA-256 failed");
  }
  literals_.clear();
  if (stream_.matched_count() != 0)
    for (std::size_t i = 0; i < rules_.literal_rules->size(); ++i)
      if (stream_.matched(i)) literals_.push_back(static_cast<uint32_t>(i));
  conclude_file(rules_, path_, digest, literals_, count, opened.mtime_ns, out, matched_);
}

void Inspector::conclude(const FileJob& job, int fd, const platform::FileStatus& opened,
                         const platform::FileStatus& after, int64_t count, int64_t read_started_ns,
                         InspectionOutcome& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  conclude_read(opened, count, out, digest);
  if (container_) {
    // A container's verdict is its members': it is read again every time, never kept.
    char hex[64];
    sha_.assign(hex_digest(digest, 32, hex));
    inspect_container(fd, opened, out);
    return;
  }
  if (!rules_.note_verdicts || after.ctime_ns >= read_started_ns - RECENT_CHANGE_NS) return;
  const bool trusted =
      job.directory ? job.directory->trusts(after) : platform::keeps_change_times(fd);
  if (!trusted) return;
  VerdictNote& note = out.verdict.emplace();
  note.evidence = after;
  std::copy(digest, digest + 32, note.digest.begin());
  note.literals = literals_;
}

void conclude_file(const InspectionRules& rules, const std::string& path,
                   const unsigned char* digest, const std::vector<uint32_t>& literals, int64_t size,
                   int64_t mtime_ns, InspectionOutcome& out, std::vector<std::size_t>& matched) {
  char hex[64];
  const std::string_view sha = hex_digest(digest, 32, hex);
  out.files_hashed = 1;
  out.bytes_hashed = static_cast<uint64_t>(size);
  ScanProgress* progress = rules.config->progress;
  if (progress) progress->files_hashed.fetch_add(1, std::memory_order_relaxed);

  matched_rules(rules, literals, sha, matched);
  if (matched.empty()) return;
  FileFinding finding;
  finding.path = path;
  finding.sha256.assign(sha);
  finding.size = size;
  finding.modified_at = format_utc_ns(mtime_ns);
  add_matches(rules, matched, finding);
  out.finding = std::move(finding);
  if (progress) progress->matches.fetch_add(1, std::memory_order_relaxed);
}

void matched_rules(const InspectionRules& rules, const std::vector<uint32_t>& literals,
                   std::string_view sha, std::vector<std::size_t>& matched) {
  matched.clear();
  for (const uint32_t literal : literals) matched.push_back((*rules.literal_rules)[literal]);
  const auto& digests = *rules.digests;
  const auto first = std::lower_bound(
      digests.begin(), digests.end(), sha,
      [](const auto& entry, std::string_view value) { return entry.first < value; });
  for (auto it = first; it != digests.end() && it->first == sha; ++it)
    matched.push_back(it->second);
  // Rule indices follow rule_id order, so sorting them sorts the matches.
  std::sort(matched.begin(), matched.end());
}

void add_matches(const InspectionRules& rules, const std::vector<std::size_t>& matched,
                 FileFinding& finding) {
  for (const std::size_t index : matched) {
    const Rule& rule = (*rules.rules)[index];
    finding.matches.push_back(RuleMatch::from_rule(rule));
    finding.severity = std::max(finding.severity, rule.severity);
  }
}

void Inspector::inspect_container(int fd, const platform::FileStatus& opened,
                                  InspectionOutcome& out) {
  const ScannerConfig& config = *rules_.config;
  if (!archive_) {
    archive::ReaderSettings settings;
    settings.bounds.max_total_bytes = config.archives.max_bytes;
    settings.bounds.max_member_bytes = static_cast<uint64_t>(config.max_file_bytes);
    settings.helper_executable = config.archives.helper_executable;
    archive_ = std::make_unique<archive::ContainerClient>(std::move(settings));
    members_ = std::make_unique<MemberMatcher>(rules_);
  }
  FileFinding container;
  container.path = path_;
  container.sha256 = sha_;
  container.size = opened.size;
  container.modified_at = format_utc_ns(opened.mtime_ns);
  members_->start(container, &out.member_findings);
  const auto slash = path_.find_last_of(path_separator());
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(path_)
                                    : std::string_view(path_).substr(slash + 1);
  const archive::ContainerOutcome read =
      archive_->inspect(fd, static_cast<uint64_t>(opened.size), name, *members_);
  out.archives_inspected = 1;
  out.archive_members_inspected = members_->members_hashed();
  if (read.incomplete) add_issue(out.issues, path_, "archive_incomplete", *read.incomplete);
  // The reader read the same open file; it must still be the file that was hashed.
  const platform::FileStatus after = platform::fstat(fd, path_);
  if (content_changed(opened, after, opened.size)) {
    out.member_findings.clear();
    add_issue(out.issues, path_, "file_changed_during_scan", "file changed while hashing");
  }
}

}  // namespace pellor_tessel::scan
