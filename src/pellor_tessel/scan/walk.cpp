/*
 * Walks a root with an explicit stack, handing regular files to the sink and turning other things
 * met into a counted skip, an issue or a pending directory. walk settles the root itself first,
 * then pops a directory, has open_listed open it and fill names_, and passes the names to
 * take_entry, which collects subdirectories in children for the stack. names_, visited_ and
 * root_device_ belong to the walk in progress, so a Walker runs one walk at a time;
 * trust_by_device_ carries over to the next.
 */
#include "pellor_tessel/scan/walk.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/scan/name_order.hpp"

namespace pellor_tessel::scan {

namespace {

const char* special_file_text(const platform::FileStatus& status) {
  switch (status.special) {
    case platform::SpecialKind::Fifo:
      return "a FIFO";
    case platform::SpecialKind::Device:
      return "a device";
    case platform::SpecialKind::Socket:
      return "a socket";
    case platform::SpecialKind::Unknown:
      break;
  }
  return "a special file";
}

}  // namespace

// The configuration, keys, counters and lists are held by reference and must outlive the walker.
// Only the keys of the pattern bases are computed and kept here, so later changes to
// config.pattern_bases are not seen.
Walker::Walker(const ScannerConfig& config, const std::vector<std::string>& excluded_keys,
               ScanStats& stats, std::vector<ScanIssue>& issues,
               std::vector<UninspectedRoot>& uninspected_roots)
    : config_(config),
      excluded_keys_(excluded_keys),
      stats_(stats),
      issues_(issues),
      uninspected_roots_(uninspected_roots) {
  for (const auto& base : config.pattern_bases) pattern_base_keys_.push_back(path_key(base));
}

// Compares path keys, not the paths as given. With bases /srv and /srv/data, the root
// /srv/data/a/b gives "a/b": both bases hold it and the longer one wins.
std::string Walker::relative_to_pattern_base(const std::string& root) const {
  const std::string key = path_key(root);
  const std::string* innermost = nullptr;
  for (const auto& base : pattern_base_keys_)
    if (path_within(key, base) && (!innermost || base.size() > innermost->size()))
      innermost = &base;
  // A root outside the bases, or one that is itself a base, anchors the patterns on its own, so
  // its entries start from an empty prefix.
  if (!innermost || innermost->size() == key.size()) return "";
  // A base such as "/" already ends in the separator. Skipping one more character there would turn
  // /etc into "tc" instead of "etc".
  const std::size_t skip =
      innermost->back() == path_separator() ? innermost->size() : innermost->size() + 1;
  std::string relative = key.substr(skip);
  // Patterns separate components with "/" on every system.
  std::replace(relative.begin(), relative.end(), path_separator(), '/');
  return relative;
}

// The walk starts at the root and never meets the directories above it, so their exclusion has to
// be tested here. For "a/b/c" the patterns are asked about "a" and "a/b" as directories, then
// about "a/b/c" itself.
bool Walker::root_excluded_by_pattern(const std::string& relative, bool is_directory) const {
  const ExclusionSet& patterns = config_.exclusions;
  for (std::size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1))
    if (patterns.excluded(std::string_view(relative).substr(0, slash), true)) return true;
  return patterns.excluded(relative, false) || (is_directory && patterns.excluded(relative, true));
}

// Links and directories already visited share one counter, so only the callback in note_skip can
// tell them apart.
void Walker::count_skip(SkipReason reason) const {
  switch (reason) {
    case SkipReason::Link:
    case SkipReason::AlreadyVisited:
      ++stats_.skipped_symlinks;
      return;
    case SkipReason::SpecialFile:
      ++stats_.skipped_special;
      return;
    case SkipReason::OtherFilesystem:
      ++stats_.skipped_filesystems;
      return;
    case SkipReason::Excluded:
      // The counter is reached by dereference, so it must hold a value whenever exclusions are
      // configured; Excluded is reported only then.
      ++*stats_.skipped_by_pattern;
      return;
    case SkipReason::StateDirectory:
      ++stats_.skipped_excluded;
      return;
    case SkipReason::TooLarge:
      return;  // counted by the reader, which meets the size
  }
}

void Walker::note_skip(const std::string& path, SkipReason reason) const {
  count_skip(reason);
  if (config_.on_skipped) config_.on_skipped(path, reason);
}

// The full path is joined only when a callback wants it, which spares the work for entries that
// are merely counted.
void Walker::note_skip(const std::string& directory, const std::string& name,
                       SkipReason reason) const {
  count_skip(reason);
  if (config_.on_skipped) config_.on_skipped(join_path(directory, name), reason);
}

bool Walker::excluded_key(const std::string& key) const {
  for (const auto& excluded : excluded_keys_)
    if (path_within(key, excluded)) return true;
  return false;
}

// Compares device and inode, so an excluded directory is recognised even when it is reached under
// a path whose key does not match. Inode 0 is taken as no identity and never matches.
bool Walker::excluded_directory(const platform::FileStatus& status) const {
  if (status.inode == 0) return false;
  const ScannerConfig::DirectoryIdentity identity{status.device, status.inode};
  return std::find(config_.excluded_directories.begin(), config_.excluded_directories.end(),
                   identity) != config_.excluded_directories.end();
}

// The reverse of excluded_key: it asks whether an excluded path lies inside the directory, not
// whether the directory lies inside an excluded path.
bool Walker::any_excluded_within(const std::string& directory_key) const {
  for (const auto& excluded : excluded_keys_)
    if (path_within(excluded, directory_key)) return true;
  return false;
}

// The root passes its checks in a fixed order: excluded key, status, link, directory identity,
// patterns, then kind. A failure to read its status becomes an issue and ends this walk without an
// exception.
void Walker::walk(const std::string& root, FileSink& sink) {
  const auto not_inspected = [&](const char* reason) {
    uninspected_roots_.push_back(UninspectedRoot{root, reason});
  };
  if (excluded_key(path_key(root))) {
    note_skip(root, SkipReason::StateDirectory);
    not_inspected("in the state directory, which is never scanned");
    return;
  }
  platform::FileStatus root_status;
  try {
    // The link itself is examined first, since a plain stat would hide that the root is one.
    root_status = platform::lstat(root);
  } catch (const std::system_error& e) {
    add_issue(issues_, root, "root_unreadable", e.what());
    return;
  }
  const bool followed = root_status.is_link() && config_.follow_root_links;
  if (followed) {
    // The path the user named is a link: its target is walked, under the name given.
    try {
      root_status = platform::stat(root);
    } catch (const std::system_error& e) {
      add_issue(issues_, root, "root_unreadable", e.what());
      return;
    }
  }
  // A followed root carries its target's status by now, so this refuses only links that the
  // configuration does not allow to be followed.
  if (root_status.is_link()) {
    note_skip(root, SkipReason::Link);
    not_inspected("a link, never followed");
    return;
  }
  if (root_status.is_directory() && excluded_directory(root_status)) {
    note_skip(root, SkipReason::StateDirectory);
    not_inspected("in the state directory, which is never scanned");
    return;
  }
  std::string relative;
  if (!config_.exclusions.empty() && !pattern_base_keys_.empty()) {
    relative = relative_to_pattern_base(root);
    if (!relative.empty() && root_excluded_by_pattern(relative, root_status.is_directory())) {
      // Unlike the other refusals of a root, a pattern exclusion is counted and told to the
      // callback but not added to uninspected_roots_.
      note_skip(root, SkipReason::Excluded);
      return;
    }
  }
  if (root_status.is_regular()) {
    sink.on_file(nullptr, root, root_status);
    return;
  }
  if (!root_status.is_directory()) {
    note_skip(root, SkipReason::SpecialFile);
    not_inspected(special_file_text(root_status));
    return;
  }

  // The device is the reference for the file system boundary in take_entry. Clearing visited_ lets
  // a directory seen under an earlier root be walked again under this one.
  root_device_ = root_status.device;
  visited_.clear();
  // Explicit stack: a tree of any depth costs memory for the directories still pending,
  // never stack frames.
  std::vector<Pending> stack{Pending{root, std::move(relative)}};
  std::vector<Pending> children;
  bool at_root = true;
  while (!stack.empty()) {
    // The entry is moved out before the pop because its path and relative prefix are still needed
    // while its children are taken.
    const Pending directory = std::move(stack.back());
    stack.pop_back();
    platform::check_interrupt();
    // Only the first directory opened may be reached through a link; later ones are opened without
    // following.
    const std::shared_ptr<OpenDirectory> open = open_listed(directory.path, at_root && followed);
    at_root = false;
    if (!open) continue;
    // Only a directory holding an excluded path needs the keys of its entries.
    const bool check_keys = !excluded_keys_.empty() && any_excluded_within(path_key(open->path));
    const bool generated = platform::on_generated_file_system(open->fd.get());
    children.clear();
    for (const std::string& name : names_)
      take_entry(open, directory, name, check_keys, generated, children, sink);
    // The children go on in reverse so that the first name ends on top. For a, b, c the stack
    // receives c, b, a, and the whole tree of a is walked before b. The files of a directory reach
    // the sink before anything from its subdirectories.
    stack.insert(stack.end(), std::make_move_iterator(children.rbegin()),
                 std::make_move_iterator(children.rend()));
  }
}

bool Walker::change_times_trusted(const OpenDirectory& directory,
                                  const platform::FileStatus& status) {
  if (status.device == 0) return false;
  for (const auto& [device, trusted] : trust_by_device_)
    if (device == status.device) return trusted;
  // The first directory met on a device answers for the device from then on. Device 0 returned
  // earlier, so it never enters this list.
  const bool trusted = platform::keeps_change_times(directory.fd.get());
  trust_by_device_.emplace_back(status.device, trusted);
  return trusted;
}

// The listing is left in names_, not returned, and the next call overwrites it; the caller must
// use it up before opening another directory.
std::shared_ptr<OpenDirectory> Walker::open_listed(const std::string& path, bool follow) {
  platform::FileStatus status;
  try {
    status = follow ? platform::stat(path) : platform::lstat(path);
  } catch (const std::system_error& e) {
    add_issue(issues_, path, "directory_unreadable", e.what());
    return nullptr;
  }
  // The insert both tests and marks. It comes before the open, so a directory that fails to open
  // is not tried again under another path. Directories with inode 0 cannot be told apart and are
  // not checked.
  if (status.inode != 0 && !visited_.insert({status.device, status.inode}).second) {
    note_skip(path, SkipReason::AlreadyVisited);
    return nullptr;
  }
  auto open = std::make_shared<OpenDirectory>();
  open->path = path;
  try {
    // List through a descriptor opened without following a link and checked against the
    // status just read, so a directory swapped for a link or another directory in between
    // is not listed in its place.
    open->fd = follow ? platform::open_directory(path) : platform::open_directory_nofollow(path);
    const platform::FileStatus opened = platform::fstat(open->fd.get(), path);
    if (opened.device != status.device || opened.inode != status.inode) {
      add_issue(issues_, path, "directory_unreadable", "directory identity changed");
      return nullptr;
    }
    names_ = platform::list_directory(open->fd.get(), path);
    if (ask_change_time_trust && change_times_trusted(*open, opened))
      open->trusted_device = opened.device;
  } catch (const std::system_error& e) {
    add_issue(issues_, path, "directory_unreadable", e.what());
    return nullptr;
  }
  // The sort fixes the walk order and also brings equal names together, which std::unique needs
  // because it drops only adjacent repeats.
  sort_entry_names(names_);
  // A listing that changes while it is read may repeat a name; one visit is enough.
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  return open;
}

// Tests run from those needing only the name to those needing the entry's status. An entry ends as
// one skip, one issue, one pending child or one file for the sink.
void Walker::take_entry(const std::shared_ptr<OpenDirectory>& directory, const Pending& parent,
                        const std::string& name, bool check_keys, bool generated,
                        std::vector<Pending>& children, FileSink& sink) {
  if (check_keys && excluded_key(path_key(join_path(directory->path, name)))) {
    note_skip(directory->path, name, SkipReason::StateDirectory);
    return;
  }
  const ExclusionSet& patterns = config_.exclusions;
  std::string relative;
  if (!patterns.empty()) {
    // Below the prefix "a" the entry "docs" becomes "a/docs"; with an empty prefix it stays
    // "docs".
    relative = parent.relative.empty() ? name : parent.relative + "/" + name;
    // A pattern that does not ask for a directory excludes the entry whatever it is, so the
    // entry's status is not even read.
    if (patterns.excluded(relative, false)) {
      note_skip(directory->path, name, SkipReason::Excluded);
      return;
    }
  }
  int err = 0;
  std::optional<platform::FileStatus> entry;
  // The 1 stands for the separator: a directory path of 10 bytes and a name of 5 count as 16,
  // which must stay below the limit.
  if (directory->path.size() + 1 + name.size() < platform::path_bytes_limit()) {
    entry = platform::try_lstat_at(directory->fd.get(), name.c_str(), &err);
  } else {
    // Past the length a path-based call takes, the entry is reported as such a call would
    // (the deeper tree stays unwalked, as every path-based step below it would fail).
    entry = platform::try_lstat(join_path(directory->path, name), &err);
  }
  if (!entry) {
    const std::string path = join_path(directory->path, name);
    // The exception object is built only for its message and is not thrown, so one unreadable
    // entry does not end the walk.
    add_issue(issues_, path, "entry_unreadable", OsError(err, path).what());
    return;
  }
  if (entry->is_link()) {
    note_skip(directory->path, name, SkipReason::Link);
  } else if (entry->is_directory()) {
    if (excluded_directory(*entry)) {
      note_skip(directory->path, name, SkipReason::StateDirectory);
    } else if (!patterns.empty() && patterns.excluded(relative, true)) {
      // Asked a second time as a directory, because a pattern that applies only to directories did
      // not match above.
      note_skip(directory->path, name, SkipReason::Excluded);
    } else if (!config_.cross_filesystems && root_device_ != 0 && entry->device != 0 &&
               root_device_ != entry->device) {
      // Device 0 on either side counts as unknown and never as a boundary. With a root on device
      // 7, a directory on device 9 is skipped unless cross_filesystems is set.
      note_skip(directory->path, name, SkipReason::OtherFilesystem);
    } else {
      children.push_back(Pending{join_path(directory->path, name), std::move(relative)});
    }
  } else if (entry->is_regular() && !generated) {
    // The bare name goes with the open directory it belongs to; the shared pointer lets the sink
    // keep that directory open after the walk moves on.
    sink.on_file(directory, name, *entry);
  } else {
    // Devices, FIFOs, sockets, and files whose contents the kernel makes up on reading.
    note_skip(directory->path, name, SkipReason::SpecialFile);
  }
}

}  // namespace pellor_tessel::scan
