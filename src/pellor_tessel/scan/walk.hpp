// Inside the scanner: the deterministic, link-refusing walk of one root. Directories are
// taken depth-first and pre-order, entries in name order; each regular file goes to a sink
// with the open directory it was listed in, so it is never looked up by its full path again.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "pellor_tessel/core/records.hpp"
#include "pellor_tessel/scan/inspection.hpp"
#include "pellor_tessel/scan/scanner.hpp"

namespace pellor_tessel::scan {

// Receives the regular files of a walk in walk order.
class FileSink {
 public:
  // directory is null for a root that is itself a file; name is then its path.
  virtual void on_file(const std::shared_ptr<const OpenDirectory>& directory,
                       const std::string& name, const platform::FileStatus& status) = 0;

 protected:
  ~FileSink() = default;
};

class Walker {
 public:
  // excluded_keys are path keys never entered (the state directory). Counters and issues go
  // to stats and issues.
  Walker(const ScannerConfig& config, const std::vector<std::string>& excluded_keys,
         ScanStats& stats, std::vector<ScanIssue>& issues,
         std::vector<UninspectedRoot>& uninspected_roots);

  // Walks one root (absolute form). Throws Interrupted on Ctrl-C and whatever the sink throws.
  void walk(const std::string& root, FileSink& sink);

  // Whether each directory is asked if its file system keeps trustworthy change times (once
  // per device), for the verdicts of a watch session.
  bool ask_change_time_trust = false;

 private:
  struct Pending {
    std::string path;
    std::string relative;  // below the root, "/"-separated; kept only with patterns
  };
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

  // The counter of the reason, one more.
  void count_skip(SkipReason reason) const;
  // A path not inspected: counted under its reason and told to config.on_skipped, when set.
  void note_skip(const std::string& path, SkipReason reason) const;
  void note_skip(const std::string& directory, const std::string& name, SkipReason reason) const;
  bool excluded_key(const std::string& key) const;
  bool excluded_directory(const platform::FileStatus& status) const;
  // Where the patterns see a root: "" when it anchors them itself, else its path below the
  // innermost pattern base holding it.
  std::string relative_to_pattern_base(const std::string& root) const;
  // Whether the patterns exclude a root that lies below its pattern base, or a directory on
  // the way to it.
  bool root_excluded_by_pattern(const std::string& relative, bool is_directory) const;
  bool any_excluded_within(const std::string& directory_key) const;
  // Opens and lists one directory taken from the stack; null when it was skipped. follow:
  // the path is a root named as a link, resolved here once.
  std::shared_ptr<OpenDirectory> open_listed(const std::string& path, bool follow = false);
  // Whether the directory's file system keeps change times a verdict can stand on.
  bool change_times_trusted(const OpenDirectory& directory, const platform::FileStatus& status);
  // Takes one entry of a listed directory: counts it, remembers a subdirectory in children
  // or hands a regular file to the sink.
  void take_entry(const std::shared_ptr<OpenDirectory>& directory, const Pending& parent,
                  const std::string& name, bool check_keys, bool generated,
                  std::vector<Pending>& children, FileSink& sink);

  const ScannerConfig& config_;
  const std::vector<std::string>& excluded_keys_;
  std::vector<std::string> pattern_base_keys_;
  ScanStats& stats_;
  std::vector<ScanIssue>& issues_;
  std::vector<UninspectedRoot>& uninspected_roots_;
  uint64_t root_device_ = 0;
  std::unordered_set<DirectoryIdentity, DirectoryIdentityHash> visited_;
  std::vector<std::string> names_;
  std::vector<std::pair<uint64_t, bool>> trust_by_device_;
};

}  // namespace pellor_tessel::scan
