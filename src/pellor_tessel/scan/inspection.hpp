// Inside the scanner: the inspection of one regular file produced by the walk (open it
// without following a link, check it is the file listed, read it once in chunks, hash it and
// search it, check it did not change) and what it yields.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pellor_tessel/archive/client.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/records.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/archive_members.hpp"
#include "pellor_tessel/scan/matcher.hpp"
#include "pellor_tessel/scan/scanner.hpp"
#include "pellor_tessel/scan/sha256.hpp"

namespace pellor_tessel::scan {

// A directory held open by the walk; files in it are opened relative to it, so their full
// paths are never looked up again. Shared by the files of the directory still in flight.
struct OpenDirectory {
  platform::UniqueFd fd;
  std::string path;
  // The device of the directory when its file system keeps change times a verdict can stand
  // on, else 0 (asked only when verdicts are kept). A file on another device (a file mount)
  // is not covered.
  uint64_t trusted_device = 0;
  bool trusts(const platform::FileStatus& file) const {
    return trusted_device != 0 && file.device == trusted_device;
  }
};

// One file to inspect: a name in an open directory or, for a root that is a file, its path.
struct FileJob {
  std::shared_ptr<const OpenDirectory> directory;
  std::string name;
  platform::FileStatus status;
};

// What a read to the end concluded, for the session's verdicts.
struct VerdictNote {
  platform::FileStatus evidence;  // the status at the end of the read, as at its start
  std::array<unsigned char, 32> digest{};
  std::vector<uint32_t> literals;  // matcher literal indices found, ascending
};

// What inspecting one file adds to the result.
struct InspectionOutcome {
  std::optional<FileFinding> finding;
  std::vector<ScanIssue> issues;
  uint64_t files_hashed = 0;
  uint64_t bytes_hashed = 0;
  uint64_t skipped_too_large = 0;
  uint64_t skipped_special = 0;
  // Why the file was not inspected, kept only when config.on_skipped listens.
  std::optional<SkipReason> skipped;
  std::string skipped_path;
  std::optional<UninspectedRoot> root_skipped;  // a root file counted, not read
  std::optional<VerdictNote> verdict;
  // A container's members that matched, in archive order, and what was read of it.
  std::vector<FileFinding> member_findings;
  uint64_t archives_inspected = 0;
  uint64_t archive_members_inspected = 0;

  void clear() {
    finding.reset();
    root_skipped.reset();
    verdict.reset();
    issues.clear();
    files_hashed = bytes_hashed = skipped_too_large = skipped_special = 0;
    skipped.reset();
    member_findings.clear();
    archives_inspected = archive_members_inspected = 0;
  }
};

// Everything inspections share; immutable during a scan.
struct InspectionRules {
  const std::vector<Rule>* rules;                                   // by rule_id
  const std::vector<std::size_t>* literal_rules;                    // matcher literal -> rule
  const std::vector<std::pair<std::string, std::size_t>>* digests;  // (digest, rule), sorted
  const LiteralMatcher* matcher;
  const EVP_MD* sha256;
  const ScannerConfig* config;
  bool note_verdicts = false;  // the scan keeps verdicts: say what each read concluded
};

// out = the path of `name` in the listed directory `directory`, in a buffer used again for
// every file (no allocation once it is large enough).
inline void assign_file_path(std::string& out, const std::string& directory,
                             const std::string& name) {
  out.assign(directory);
  if (out.empty() || (out.back() != '/' && out.back() != path_separator())) out += path_separator();
  out += name;
}

// The outcome of a file read to its end (or whose unchanged verdict is kept): counted as
// hashed, with its finding when a rule matched. literals are matcher literal indices,
// ascending; scratch is working space.
void conclude_file(const InspectionRules& rules, const std::string& path,
                   const unsigned char* digest, const std::vector<uint32_t>& literals, int64_t size,
                   int64_t mtime_ns, InspectionOutcome& out, std::vector<std::size_t>& scratch);
// The rules content matched, into matched as rule indices in rule order: those of its literals
// (matcher literal indices) and those of its digest (64 lower-case hex digits).
void matched_rules(const InspectionRules& rules, const std::vector<uint32_t>& literals,
                   std::string_view sha, std::vector<std::size_t>& matched);
// The matches of the rules (indices in rule order) onto the finding, its severity the highest.
void add_matches(const InspectionRules& rules, const std::vector<std::size_t>& matched,
                 FileFinding& finding);

// Appends an issue with the message cut to one line of at most 500 characters.
void add_issue(std::vector<ScanIssue>& issues, const std::string& path, const char* code,
               const std::string& error);

// Hashes one chunk at a time on a helper thread, so a large file costs about the slower of
// hashing and searching instead of their sum. The caller hands over a chunk with start and
// must wait before it touches the buffer or the digest state again.
class ChunkHasher {
 public:
  ChunkHasher() = default;
  ChunkHasher(const ChunkHasher&) = delete;
  ChunkHasher& operator=(const ChunkHasher&) = delete;
  ~ChunkHasher();
  // Starts hashing; false when no helper thread can be had (the caller hashes itself).
  bool start(EVP_MD_CTX* ctx, const unsigned char* data, std::size_t size);
  // Waits for the chunk in hand, if any; whether hashing it succeeded.
  bool wait();

 private:
  void run();
  std::thread thread_;
  // A mutex and a condition rather than semaphores: the semaphores of the Windows toolchain's
  // C++ library (no futex underneath) can miss a release, which left scans waiting forever.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool job_ready_ = false;
  bool done_ = false;
  bool stop_ = false;
  bool pending_ = false;
  bool ok_ = true;
  EVP_MD_CTX* ctx_ = nullptr;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The working state of one inspecting thread: its chunk buffer, search stream and digest
// state, reused from file to file. Not thread-safe; one per thread.
class Inspector {
 public:
  Inspector(const InspectionRules& rules, const std::atomic<unsigned>* busy, unsigned cores);
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // Inspects the file into `out` (cleared first). Throws Interrupted on Ctrl-C; every
  // file-system failure becomes an issue.
  void inspect(const FileJob& job, InspectionOutcome& out);
  // Inspects what can be read from fd up to its end (standard input), reported under path:
  // the size bound applies to the bytes read, and nothing is known of changes. Throws
  // Interrupted on Ctrl-C; a failed read becomes a file_read_failed issue.
  void inspect_stream(int fd, const std::string& path, InspectionOutcome& out);

 private:
  struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  platform::UniqueFd open(const FileJob& job, InspectionOutcome& out);
  // Reads and searches the open file up to `size` (its size at open); the byte count (more
  // than `size` when it grew), or nothing when it was skipped.
  std::optional<int64_t> read_all(int fd, int64_t size, InspectionOutcome& out);
  // A read to the end: the digest, the counters, the finding and, when asked, the verdict.
  void conclude(const FileJob& job, int fd, const platform::FileStatus& opened,
                const platform::FileStatus& after, int64_t count, int64_t read_started_ns,
                InspectionOutcome& out);
  // The digest (into digest), the counters and the finding of bytes read to the end.
  void conclude_read(const platform::FileStatus& opened, int64_t count, InspectionOutcome& out,
                     unsigned char (&digest)[EVP_MAX_MD_SIZE]);
  // A root file whose read was cut short at the size bound is named as not inspected.
  void note_root_skip(const FileJob& job, InspectionOutcome& out);
  // Keeps the reason and the path for config.on_skipped, when set.
  void note_skip(InspectionOutcome& out, SkipReason reason) const;
  // Has the archive reader read the container just hashed and matches its members.
  void inspect_container(int fd, const platform::FileStatus& opened, InspectionOutcome& out);

  const InspectionRules& rules_;
  const std::atomic<unsigned>* busy_;  // files in work on the pool; null off the pool
  unsigned cores_;
  std::string path_;  // the file's full path, rebuilt in place for every file
  LiteralMatcher::Stream stream_;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> hash_;
  // The digest the search takes along (sha256.hpp), where the processor has the instructions
  // and the search its wide loop, for files whose chunks are not hashed on another thread (too
  // small for it, or no core spare when the file is opened); taken for the file in work when
  // along_used_.
  Sha256 along_;
  bool along_possible_;
  bool along_used_ = false;
  std::vector<std::size_t> matched_;
  std::vector<uint32_t> literals_;
  std::string sha_;         // the digest of the file just concluded
  bool container_ = false;  // its leading bytes are those of a container
  std::unique_ptr<archive::ContainerClient> archive_;
  std::unique_ptr<MemberMatcher> members_;
  ChunkHasher hasher_;  // last, so it stops before the buffers and state it reads go away
};

}  // namespace pellor_tessel::scan
