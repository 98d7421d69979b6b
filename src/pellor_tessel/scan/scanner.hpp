// The scanner: a deterministic, link-refusing walk of roots that reads every regular file once
// in chunks, hashing it with SHA-256 and searching it for every literal rule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pellor_tessel/archive/protocol.hpp"
#include "pellor_tessel/core/records.hpp"
#include "pellor_tessel/scan/exclusions.hpp"
#include "pellor_tessel/scan/progress.hpp"

namespace pellor_tessel::scan {

inline constexpr int64_t DEFAULT_MAX_FILE_BYTES = 67108864;
inline constexpr int64_t DEFAULT_CHUNK_BYTES = 1048576;
inline constexpr int64_t MAX_FILE_BYTES_LIMIT = 17179869184;
inline constexpr int64_t MIN_CHUNK_BYTES = 4096;
inline constexpr int64_t MAX_CHUNK_BYTES = 16777216;

// Seams for tests that must change a file at a moment no outside process can hit reliably.
// When either is set, files are inspected one after another on the calling thread.
struct ScannerHooks {
  // Called with the path right before a file produced by the walk is opened.
  std::function<void(const std::string& path)> before_open;
  // Called with the path and the byte count after each chunk read from a file.
  std::function<void(const std::string& path, int64_t bytes_read)> after_chunk;
  // The wall clock (nanoseconds since the epoch) a read's start is taken from, against which a
  // file's change time is judged recent; default: the system's.
  std::function<int64_t()> wall_clock_ns;
};

// Why a path a scan met was not inspected (such skips are counted, never issues).
enum class SkipReason {
  Link,             // a symbolic link or reparse point, never followed
  AlreadyVisited,   // a directory met a second time in one walk
  SpecialFile,      // a device, FIFO, socket or file of a generated file system
  TooLarge,         // above max_file_bytes
  OtherFilesystem,  // a directory on another device than its root
  Excluded,         // matched by an exclusion pattern
  StateDirectory,   // the state directory, never scanned
};
// "link", "already_visited", "special_file", "too_large", "other_filesystem", "excluded",
// "state_directory".
const char* skip_reason_text(SkipReason reason);

struct ScannerConfig {
  int64_t max_file_bytes = DEFAULT_MAX_FILE_BYTES;
  int64_t chunk_bytes = DEFAULT_CHUNK_BYTES;
  bool cross_filesystems = false;
  // A root that is itself a link is followed, once, and its target walked under the root's
  // own spelling (check does this for the paths a user names); links below a root are never
  // followed. Off: a root link is counted in skipped_symlinks and not followed.
  bool follow_root_links = false;
  // Paths never entered (the state directory), counted in skipped_excluded.
  std::vector<std::string> excluded_paths;
  // Directories never entered whatever the path they are met under (the state directory
  // reached through a link or a bind mount), by device and file number; counted in
  // skipped_excluded.
  struct DirectoryIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const DirectoryIdentity&) const = default;
  };
  std::vector<DirectoryIdentity> excluded_directories;
  // Patterns matched below each root, counted in skipped_by_pattern (present only when there
  // are patterns).
  ExclusionSet exclusions;
  // Where the patterns are anchored: a root at or below one of these directories is matched
  // from it (a scan of BASE/src sees BASE/src/a.log as "src/a.log"), as the watch scans parts
  // of its roots. Empty: each root anchors the patterns for what lies below it.
  std::vector<std::string> pattern_bases;
  // Threads that inspect files while the walk goes on: 0 = one per core, 1 = everything on the
  // calling thread. The report is the same for any count; only the times differ.
  unsigned worker_threads = 0;
  // Live counters for a progress display, updated while scanning; not owned.
  ScanProgress* progress = nullptr;
  ScannerHooks hooks;
  // Told of every path not inspected and why, always on the thread that called scan, in no
  // fixed order (the caller sorts). Unset: skips are only counted.
  std::function<void(const std::string& path, SkipReason reason)> on_skipped;
  // Containers (zip, tar, gzip, bzip2, xz, zstd) are opened by the confined archive reader and
  // their members matched like files; off unless asked for.
  struct Archives {
    bool enabled = false;
    uint64_t max_bytes = archive::DEFAULT_MAX_ARCHIVE_BYTES;  // uncompressed, per container
    std::string helper_executable;                            // empty: this program
  };
  Archives archives;
};

// A path named as a root that was itself not inspected, and why ("a FIFO", "a device", "a
// file above the size limit", ...), for the console.
struct UninspectedRoot {
  std::string path;
  std::string reason;
};

class VerdictMemory;

// What a scan is asked beyond its roots.
struct ScanContext {
  // Receives the roots that were themselves skipped (counted, not read), in the order of the
  // findings.
  std::vector<UninspectedRoot>* uninspected = nullptr;
  // The verdicts of a watch session: every file read to its end on a file system with
  // trustworthy change times is recorded there, unless it changed within the last moments
  // before its read (a change in the same tick of a coarse clock could then go unseen).
  VerdictMemory* verdicts = nullptr;
  // With verdicts: a file whose identity and change evidence (device, file number, size,
  // modification and change time, as listed by the walk) are those recorded keeps its
  // verdict without being opened. The result is the one a read would give: it is counted in
  // files_hashed and bytes_hashed, and its finding, if any, is the same.
  bool reuse = false;
  // With verdicts: the scan covers every root of the session, and, when it completes, the
  // verdicts of files it did not meet are dropped.
  bool whole_pass = false;
};

// Built once per command; immutable afterwards. One caller at a time.
class Scanner {
 public:
  // Validates the configuration and rules; throws ScanConfigurationError.
  explicit Scanner(std::vector<Rule> rules, ScannerConfig config = {});
  ~Scanner();
  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;

  // Scans the roots (files or directories). Throws ScanConfigurationError for an empty list
  // and Interrupted when Ctrl-C arrives; every file-system failure becomes an issue.
  ScanResult scan(const std::vector<std::string>& roots, const ScanContext& context = {}) const;
  // Inspects the bytes read from fd to its end (standard input) as one file reported under
  // path, with the rules and the size bound; roots holds path. Throws Interrupted on Ctrl-C.
  ScanResult scan_stream(int fd, const std::string& path) const;

  // All rules sorted by rule_id, without their literal patterns (the matcher holds those).
  const std::vector<Rule>& rules() const;
  const ScannerConfig& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellor_tessel::scan
