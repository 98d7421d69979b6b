// Inside the scanner: the verdicts of one watch session. What the last read of a file
// concluded (its digest and the literal rules found in it) is kept, by the file's identity,
// together with the change evidence it stands on; while that evidence stays exactly the same
// the file keeps its verdict without being read again. Memory only: nothing of it is written
// anywhere or outlives the session, so nothing outside the process can plant a verdict.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::scan {

class VerdictMemory {
 public:
  struct Verdict {
    std::array<unsigned char, 32> digest{};  // SHA-256 of the content read
    uint32_t literals = 0;                   // the set of literal rules found (0: none)
  };

  VerdictMemory();
  VerdictMemory(const VerdictMemory&) = delete;
  VerdictMemory& operator=(const VerdictMemory&) = delete;

  // Whether a status carries evidence enough to stand on: device, file number, size, and
  // modification and change times all known (a time of 0 is taken as unknown).
  static bool usable(const platform::FileStatus& status);

  // The verdicts are in terms of one scanner's rules; bound to another, everything recorded
  // is forgotten first.
  void bind(const void* rules_owner);

  // The verdict of the file whose status shows exactly the evidence recorded with it, or
  // null; a verdict found counts as met by the pass under way.
  const Verdict* find(const platform::FileStatus& status);
  // The literal rules (indices into the matcher's literals, ascending) of a verdict.
  const std::vector<uint32_t>& literal_set(uint32_t id) const { return literal_sets_[id]; }

  // Records what a read to the end concluded; evidence is the file's status at the end of the
  // read, unchanged since its start. An unusable status forgets the file instead.
  void record(const platform::FileStatus& evidence, const unsigned char* digest,
              const std::vector<uint32_t>& literals);

  // A pass over every root starts: what it does not meet is dropped when it ends complete.
  void begin_pass();
  void end_pass();

  std::size_t size() const { return entries_.size(); }

 private:
  struct Key {
    uint64_t device;
    uint64_t inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      return static_cast<std::size_t>((key.inode * 0x9E3779B97F4A7C15ULL) ^ key.device);
    }
  };
  // 64 bytes beside the 16-byte key: the whole cost of a file is about 100 bytes with the
  // table's node and its share of the buckets (two entries a bucket), and no path is kept.
  struct Entry {
    int64_t size;
    int64_t mtime_ns;
    int64_t ctime_ns;
    Verdict verdict;
    uint32_t pass;  // the pass that last met or recorded it
  };

  uint32_t intern(const std::vector<uint32_t>& literals);

  const void* owner_ = nullptr;
  uint32_t pass_ = 0;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::vector<std::vector<uint32_t>> literal_sets_{{}};  // 0: the empty set
  std::map<std::vector<uint32_t>, uint32_t> literal_set_ids_;
};

}  // namespace pellor_tessel::scan
