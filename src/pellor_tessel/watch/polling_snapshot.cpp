/*
 * Keeps a listing of a directory tree in memory and finds what changed by listing it again. Each
 * directory has one slot in listings_, and a record for a subdirectory holds the slot number of
 * that directory's own listing. take fills the table without reporting anything; refresh then
 * merges each old listing with a fresh one from build, calling add_tree for subtrees that appeared
 * and drop_tree for those that went. Walks use an explicit stack, so deep trees do not use up the
 * call stack. A false result means the walk was stopped and the table is incomplete.
 */
#include "pellor_tessel/watch/polling_snapshot.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/watch_listing.hpp"

namespace pellor_tessel::watch {
namespace {

// The stop test may take a lock, as the polling observer's does, so it is not asked for each
// entry.
constexpr std::size_t STOP_TEST_EVERY = 1024;

// Only real directories are descended into; following links could leave the tree or run in
// circles.
bool is_tree(const platform::FileStatus& st) {
  return st.is_directory() && !st.is_link();
}

}  // namespace

// One entry of a directory as just listed.
struct TreeSnapshot::Fresh {
  std::string name;
  platform::FileStatus status;
};

// Reuses freed slots before growing the table. Growing can move the listings, so no reference into
// listings_ may be held across this call.
uint32_t TreeSnapshot::new_listing() {
  if (!free_listings_.empty()) {
    const uint32_t index = free_listings_.back();
    free_listings_.pop_back();
    return index;
  }
  // NO_DIRECTORY marks a record without a listing, so it must never be given out as a slot number.
  if (listings_.size() >= NO_DIRECTORY) throw std::length_error("too many watched directories");
  listings_.emplace_back();
  return static_cast<uint32_t>(listings_.size() - 1);
}

void TreeSnapshot::free_listing(uint32_t index) {
  listings_[index] = Listing{};  // gives the memory back
  free_listings_.push_back(index);
}

// Records store a 16-bit slot instead of the full device number. Slots stay fixed until take
// clears the table, so records from different refreshes can be compared by slot alone.
uint16_t TreeSnapshot::device_slot(uint64_t device) {
  const auto found = std::find(devices_.begin(), devices_.end(), device);
  if (found != devices_.end()) return static_cast<uint16_t>(found - devices_.begin());
  if (devices_.size() > UINT16_MAX) throw std::length_error("too many file systems in one tree");
  devices_.push_back(device);
  return static_cast<uint16_t>(devices_.size() - 1);
}

bool TreeSnapshot::counts_towards_stop(std::size_t entries, const StopTest& should_stop) {
  const std::size_t before = visited_;
  visited_ += entries;
  // Asks only when the running count crosses a multiple of 1024: going from 1000 to 1050 asks,
  // going from 1050 to 1150 does not. A small tree may therefore be walked without asking at all.
  return should_stop && before / STOP_TEST_EVERY != visited_ / STOP_TEST_EVERY && should_stop();
}

// Lists a directory sorted by name; one that cannot be listed (vanished, unreadable) is
// empty: the scans report what they cannot read.
TreeSnapshot::Listing TreeSnapshot::build(const std::string& directory,
                                          std::vector<Fresh>& entries) {
  static_assert(sizeof(Record) <= 40, "a listing entry stays small");
  entries.clear();
  try {
    for (auto& [name, status] : platform::list_directory_status(directory))
      entries.push_back(Fresh{std::move(name), status});
  } catch (const std::system_error&) {
    entries.clear();
  }
  // refresh depends on this order: comparing std::string and strcmp both go by unsigned bytes, so
  // the two sides of its merge agree. After the sort, entries and records also share their
  // indexes, which the callers use.
  std::sort(entries.begin(), entries.end(),
            [](const Fresh& a, const Fresh& b) { return a.name < b.name; });
  Listing listing;
  std::size_t name_bytes = 0;
  for (const Fresh& entry : entries) name_bytes += entry.name.size() + 1;
  // Name offsets are 32 bits wide; this bound keeps the cast below from cutting them off.
  if (name_bytes > UINT32_MAX) throw std::length_error("directory listing too large");
  listing.names.reserve(name_bytes);
  listing.records.reserve(entries.size());
  for (const Fresh& entry : entries) {
    Record record;
    record.inode = entry.status.inode;
    record.size = entry.status.size;
    record.mtime_ns = entry.status.mtime_ns;
    // The offset of the name in the shared buffer: for "a" and "bc" the offsets are 0 and 2, and
    // the buffer takes 5 bytes with the terminators.
    record.name = static_cast<uint32_t>(listing.names.size());
    record.device = device_slot(entry.status.device);
    // A link is recorded as such whatever its status kind says, so it is never reported as a
    // directory, in line with is_tree.
    record.kind = entry.status.is_link() ? platform::FileKind::Symlink : entry.status.kind;
    listing.names.append(entry.name);
    listing.names.push_back('\0');
    listing.records.push_back(record);
  }
  return listing;
}

TreeChanges::Entry TreeSnapshot::change_entry(const std::string& path, const Record& record) const {
  return {path, record.kind == platform::FileKind::Directory, devices_[record.device],
          record.inode};
}

bool TreeSnapshot::add_tree(const std::string& directory, uint32_t index, TreeChanges* changes,
                            const StopTest& should_stop) {
  std::vector<std::pair<std::string, uint32_t>> pending{{directory, index}};
  std::vector<Fresh> entries;
  while (!pending.empty()) {
    auto [path, at] = std::move(pending.back());
    pending.pop_back();
    Listing listing = build(path, entries);
    if (counts_towards_stop(entries.size(), should_stop)) return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Record& record = listing.records[i];
      std::string child = join_path(path, entries[i].name);
      if (changes) changes->created.push_back(change_entry(child, record));
      if (is_tree(entries[i].status)) {
        // The slot is reserved now and filled when the pair is popped. The current listing stays a
        // local until its loop ends, because reserving slots can move the table.
        record.directory = new_listing();
        pending.emplace_back(std::move(child), record.directory);
      }
    }
    listings_[at] = std::move(listing);
  }
  return true;
}

// Reports everything below the directory as deleted and frees its slots; the directory itself is
// reported by the caller. Nothing here adds a slot, so the reference into the table stays valid.
void TreeSnapshot::drop_tree(const std::string& directory, uint32_t index, TreeChanges& changes) {
  std::vector<std::pair<std::string, uint32_t>> pending{{directory, index}};
  while (!pending.empty()) {
    auto [path, at] = std::move(pending.back());
    pending.pop_back();
    const Listing& listing = listings_[at];
    for (const Record& record : listing.records) {
      std::string child = join_path(path, listing.names.c_str() + record.name);
      changes.deleted.push_back(change_entry(child, record));
      if (record.directory != NO_DIRECTORY)
        pending.emplace_back(std::move(child), record.directory);
    }
    // Comes after the loop, which still reads names and records from this slot.
    free_listing(at);
  }
}

bool TreeSnapshot::take(const std::string& root, const StopTest& should_stop) {
  listings_.clear();
  free_listings_.clear();
  devices_.clear();
  visited_ = 0;
  root_ = new_listing();
  return add_tree(root, root_, nullptr, should_stop);
}

bool TreeSnapshot::refresh(const std::string& root, TreeChanges& changes,
                           const StopTest& should_stop) {
  // Without an earlier listing there is nothing to compare with, so this call only records the
  // tree and leaves changes empty.
  if (root_ == NO_DIRECTORY) return take(root, should_stop);
  std::vector<std::pair<std::string, uint32_t>> pending{{root, root_}};
  std::vector<Fresh> entries;
  while (!pending.empty()) {
    auto [path, at] = std::move(pending.back());
    pending.pop_back();
    Listing fresh = build(path, entries);
    if (counts_towards_stop(entries.size(), should_stop)) return false;
    // Both sides are sorted by name: walk them together. The old listing is taken out of the
    // table, which grows (and moves) as new directories are added.
    Listing old = std::move(listings_[at]);
    std::size_t i = 0, j = 0;
    while (i < old.records.size() || j < entries.size()) {
      const char* old_name =
          i < old.records.size() ? old.names.c_str() + old.records[i].name : nullptr;
      // An exhausted side makes the other side's entry new or gone. For old a, c and fresh a, b,
      // d: a matches, b is new, c is gone, and d is new once the old side has run out.
      const int order = old_name == nullptr   ? 1
                        : j == entries.size() ? -1
                                              : std::strcmp(old_name, entries[j].name.c_str());
      if (order < 0) {  // gone
        const Record& gone = old.records[i++];
        std::string child = join_path(path, old_name);
        changes.deleted.push_back(change_entry(child, gone));
        if (gone.directory != NO_DIRECTORY) drop_tree(child, gone.directory, changes);
        continue;
      }
      Record& now = fresh.records[j];
      std::string child = join_path(path, entries[j].name);
      const bool tree = is_tree(entries[j].status);
      if (order > 0) {  // new
        changes.created.push_back(change_entry(child, now));
        if (tree) {
          now.directory = new_listing();
          if (!add_tree(child, now.directory, &changes, should_stop)) return false;
        }
        ++j;
        continue;
      }
      const Record& before = old.records[i++];
      ++j;
      // The same name with another kind or identity is a replacement, not a modification: it
      // yields a deletion and a creation, and an old subtree is dropped before the new one is
      // listed.
      if (before.kind != now.kind || before.inode != now.inode || before.device != now.device) {
        changes.deleted.push_back(change_entry(child, before));
        if (before.directory != NO_DIRECTORY) drop_tree(child, before.directory, changes);
        changes.created.push_back(change_entry(child, now));
        if (tree) {
          now.directory = new_listing();
          if (!add_tree(child, now.directory, &changes, should_stop)) return false;
        }
      } else if (before.directory != NO_DIRECTORY) {
        // The surviving directory keeps its slot, so its old listing is there to compare when the
        // pair is popped. Without this the fresh record would lose its link to the subtree.
        now.directory = before.directory;
        pending.emplace_back(std::move(child), now.directory);
      } else if (now.kind != platform::FileKind::Directory &&
                 (before.size != now.size || before.mtime_ns != now.mtime_ns)) {
        // Directories are left out: their times move when entries come and go, and the listings
        // already report that.
        changes.modified.push_back(std::move(child));
      }
    }
    // In a quiet directory the names are the same: keep the old buffers and only the new
    // numbers, so a refresh of an unchanged tree allocates nothing that lasts.
    if (old.names == fresh.names) {
      // Equal name buffers mean the same names in the same order, so both record arrays have the
      // same length and the copy fits. The copied records already carry the slot numbers set in
      // the merge.
      std::copy(fresh.records.begin(), fresh.records.end(), old.records.begin());
      listings_[at] = std::move(old);
    } else {
      listings_[at] = std::move(fresh);
    }
  }
  return true;
}

std::size_t TreeSnapshot::entry_count() const {
  std::size_t count = 0;
  // Freed slots hold empty listings and add nothing; the root itself is no entry and is not
  // counted.
  for (const Listing& listing : listings_) count += listing.records.size();
  return count;
}

}  // namespace pellor_tessel::watch
