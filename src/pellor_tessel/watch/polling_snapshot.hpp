// The polling observer's picture of one watched tree. Each directory keeps its entries sorted
// by name as fixed-size records, with the names in one buffer, so a large tree costs a few
// dozen bytes per entry. A refresh lists the tree again one directory at a time, compares each
// listing with the picture, notes what changed and keeps the new listing in place of the old,
// so only one directory's fresh listing exists besides the picture.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::watch {

// What one refresh found, each list in the order met.
struct TreeChanges {
  struct Entry {
    std::string path;
    bool is_directory = false;
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  std::vector<Entry> created;
  std::vector<Entry> deleted;         // an entry whose identity changed is deleted and created
  std::vector<std::string> modified;  // same identity, other size or modification time
};

// Consulted every few hundred entries; true abandons the listing.
using StopTest = std::function<bool()>;

class TreeSnapshot {
 public:
  // Takes the first picture of the tree below root, never following links. A directory that
  // cannot be listed counts as empty. Returns false when should_stop asked to stop.
  bool take(const std::string& root, const StopTest& should_stop);
  // Lists the tree again and adds the differences to changes; a new directory is listed
  // with everything below it (all created), a vanished one reports everything below it as
  // deleted. Returns false when should_stop asked to stop (the picture is then partly new).
  bool refresh(const std::string& root, TreeChanges& changes, const StopTest& should_stop);
  // Entries in the picture, for tests and measurements.
  std::size_t entry_count() const;

 private:
  static constexpr uint32_t NO_DIRECTORY = UINT32_MAX;

  // One entry of a directory: 40 bytes whatever its name.
  struct Record {
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    uint32_t name = 0;                  // offset of its NUL-terminated name in names
    uint32_t directory = NO_DIRECTORY;  // its own listing, for a directory
    uint16_t device = 0;                // slot in devices_
    platform::FileKind kind = platform::FileKind::Other;
  };
  struct Listing {
    std::string names;
    std::vector<Record> records;  // ascending by name
  };
  struct Fresh;

  uint32_t new_listing();
  void free_listing(uint32_t index);
  uint16_t device_slot(uint64_t device);
  bool counts_towards_stop(std::size_t entries, const StopTest& should_stop);
  Listing build(const std::string& directory, std::vector<Fresh>& entries);
  // Lists directory into a new listing and does the same below it; every entry met is
  // added to created when changes is given.
  bool add_tree(const std::string& directory, uint32_t index, TreeChanges* changes,
                const StopTest& should_stop);
  // Reports everything in a listing and below it as deleted and frees those listings.
  void drop_tree(const std::string& directory, uint32_t index, TreeChanges& changes);
  TreeChanges::Entry change_entry(const std::string& path, const Record& record) const;

  std::vector<Listing> listings_;
  std::vector<uint32_t> free_listings_;
  std::vector<uint64_t> devices_;
  uint32_t root_ = NO_DIRECTORY;
  std::size_t visited_ = 0;
};

}  // namespace pellor_tessel::watch
