/*
 * Translates FSEvents flags and paths into the terms of the watch without touching the file
 * system. Flags are read in order of severity: lost events, then a changed root, then mounts, and
 * only then changes to single items. Paths are split into components and matched against each real
 * form of the root, which root_forms prepares once; to_root_spelling then rewrites paths at or
 * below the root, while covers_root recognises the root and its ancestors, the answer read_event
 * needs for mounts.
 */
#include "pellor_tessel/watch/fsevents_mapping.hpp"

#include "pellor_tessel/core/paths.hpp"

namespace pellor_tessel::watch::fsevents {
namespace {

constexpr uint32_t LOST = MUST_SCAN_SUB_DIRS | USER_DROPPED | KERNEL_DROPPED;
constexpr uint32_t CONTENT_OR_METADATA = ITEM_MODIFIED | ITEM_INODE_META_MOD |
                                         ITEM_FINDER_INFO_MOD | ITEM_CHANGE_OWNER | ITEM_XATTR_MOD |
                                         ITEM_CLONED;
// Type bits such as ITEM_IS_FILE are left out on purpose: they say what the item is, not what
// happened to it.
constexpr uint32_t ITEM_CHANGES = ITEM_CREATED | ITEM_REMOVED | ITEM_RENAMED | CONTENT_OR_METADATA;

// The firmlinks of the read-only system volume lead here (/Users is
// /System/Volumes/Data/Users), and both spellings name the same files.
constexpr std::string_view DATA_VOLUME = "/System/Volumes/Data";

// Repeated and trailing slashes yield no empty parts, so "/a//b/" gives "a" and "b", and "/" gives
// none. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Exact equality is tried first, which spares the two string copies in the usual case. The Windows
// path style is borrowed only for its case folding.
bool same_component(std::string_view a, std::string_view b, bool case_insensitive) {
  if (a == b) return true;
  return case_insensitive && case_normalized(std::string(a), PathStyle::Windows) ==
                                 case_normalized(std::string(b), PathStyle::Windows);
}

// How many leading components of `reported` match all of `real` (npos: they differ first).
std::size_t matched_prefix(const std::vector<std::string_view>& real,
                           const std::vector<std::string_view>& reported, bool case_insensitive) {
  const std::size_t n = std::min(real.size(), reported.size());
  for (std::size_t k = 0; k < n; ++k)
    if (!same_component(real[k], reported[k], case_insensitive)) return std::string::npos;
  // A full match of the shorter path returns its length, so callers compare the result with the
  // side they need covered.
  return n;
}

}  // namespace

EventMeaning read_event(uint32_t flags, bool exists_now, bool covers_root) {
  EventMeaning meaning;
  meaning.is_directory = (flags & ITEM_IS_DIR) != 0;
  // Any one of the loss bits ends the reading, even beside item flags, because those cannot
  // describe everything that was missed.
  if (flags & LOST) {
    meaning.events_lost = true;
    return meaning;
  }
  if (flags & ROOT_CHANGED) {
    meaning.root_gone = true;
    return meaning;
  }
  if (flags & (MOUNT | UNMOUNT)) {
    // A volume at or above the root coming or going replaces what the watch covers; one
    // mounted below it is a directory whose contents appeared or vanished.
    if (covers_root) {
      meaning.root_gone = true;
    } else {
      meaning.kinds.push_back((flags & MOUNT) ? FileSystemEvent::Kind::Created
                                              : FileSystemEvent::Kind::Deleted);
      meaning.is_directory = true;
    }
    return meaning;
  }
  // Merged flags carry no order, so the kinds come out in this fixed one: ITEM_CREATED with
  // ITEM_REMOVED gives Created, then Deleted. After renaming a to b, a no longer exists and reads
  // as Deleted, while b reads as Moved.
  if (flags & ITEM_CREATED) meaning.kinds.push_back(FileSystemEvent::Kind::Created);
  if (flags & ITEM_RENAMED)
    meaning.kinds.push_back(exists_now ? FileSystemEvent::Kind::Moved
                                       : FileSystemEvent::Kind::Deleted);
  if (flags & CONTENT_OR_METADATA) meaning.kinds.push_back(FileSystemEvent::Kind::Modified);
  if (flags & ITEM_REMOVED) meaning.kinds.push_back(FileSystemEvent::Kind::Deleted);
  // Something happened to a path that is there, with no item flag saying what: look at it.
  if ((flags & ITEM_CHANGES) == 0 && exists_now &&
      (flags & (HISTORY_DONE | EVENT_IDS_WRAPPED)) == 0)
    meaning.kinds.push_back(FileSystemEvent::Kind::Modified);
  // The kinds may be empty, as for HISTORY_DONE alone or a vanished path without item flags.
  return meaning;
}

RootForms root_forms(const std::string& spelling, const std::string& real_path,
                     bool case_insensitive) {
  RootForms forms{spelling, {real_path}, case_insensitive};
  // The slash test keeps a sibling such as /System/Volumes/Database from passing as the data
  // volume.
  const bool on_data_volume =
      real_path.compare(0, DATA_VOLUME.size(), DATA_VOLUME) == 0 &&
      (real_path.size() == DATA_VOLUME.size() || real_path[DATA_VOLUME.size()] == '/');
  if (on_data_volume) {
    // The data volume's own root leaves an empty remainder, which stands for "/".
    const std::string shorter = real_path.substr(DATA_VOLUME.size());
    forms.real_forms.push_back(shorter.empty() ? "/" : shorter);
  } else if (real_path != "/") {
    // For example, /private/var also gets the form /System/Volumes/Data/private/var.
    forms.real_forms.push_back(std::string(DATA_VOLUME) + real_path);
  }
  return forms;
}

std::optional<std::string> to_root_spelling(const RootForms& root, std::string_view reported) {
  const auto parts = components(reported);
  for (const std::string& real : root.real_forms) {
    const auto real_parts = components(real);
    if (parts.size() < real_parts.size()) continue;
    if (matched_prefix(real_parts, parts, root.case_insensitive) != real_parts.size()) continue;
    // FSEvents paths are macOS paths: '/' joins them whatever system runs this.
    std::string path = root.spelling;
    // Copies only what follows the root: with spelling /var and real form /private/var,
    // /private/var/log/a becomes /var/log/a. The root itself yields the bare spelling.
    for (std::size_t k = real_parts.size(); k < parts.size(); ++k) {
      // A root spelled "/" already ends in a slash, and adding another would give "//etc".
      if (path.empty() || path.back() != '/') path += '/';
      path += parts[k];
    }
    return path;
  }
  return std::nullopt;
}

// The reverse of the test above: the reported path must be the shorter or equal one. For a root at
// /private/var, /private matches in its single component and counts, while /private/tmp differs
// and does not. A reported "/" has no components and covers every root.
bool covers_root(const RootForms& root, std::string_view reported) {
  const auto parts = components(reported);
  for (const std::string& real : root.real_forms) {
    const auto real_parts = components(real);
    if (parts.size() <= real_parts.size() &&
        matched_prefix(real_parts, parts, root.case_insensitive) == parts.size())
      return true;
  }
  return false;
}

}  // namespace pellor_tessel::watch::fsevents
