#include "pellor_tessel/vault/held_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"

namespace pellor_tessel::vault {
namespace {

std::string os_text(int err, const std::string& path) {
  return OsError(err, path).what();
}

// The components of path after its root ("/", "C:\", a share).
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  const char separator = path_separator();
  std::size_t pos = root_length(path, host_path_style());
  while (pos < path.size()) {
    std::size_t end = path.find(separator, pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Opens what a root needs held: the root directory (after its parent, links followed), or
// the parent alone for a root that is no directory. Parents are shared through `parents`;
// `opened` counts the directories opened.
QuarantineRoots::Held hold_root(
    const std::string& requested,
    std::map<std::string, std::shared_ptr<const platform::UniqueFd>>& parents,
    std::size_t& opened) {
  QuarantineRoots::Held held;
  held.path = absolute_path(requested);
  held.key = path_key(held.path);
  try {
    const std::string name = base_name(held.path);
    if (name.empty()) {
      held.dir = std::make_shared<const platform::UniqueFd>(platform::open_directory(held.path));
      ++opened;
      held.is_root = true;
      return held;
    }
    // The one place where links are followed: the path above the root, as the user named it.
    const std::string parent_key = path_key(parent_path(held.path));
    std::shared_ptr<const platform::UniqueFd>& parent = parents[parent_key];
    if (!parent) {
      parent = std::make_shared<const platform::UniqueFd>(
          platform::open_directory(parent_path(held.path)));
      ++opened;
    }
    const auto status = platform::try_lstat_at(parent->get(), name);
    if (status && status->is_directory() && !status->is_link()) {
      held.dir = std::make_shared<const platform::UniqueFd>(
          platform::open_directory_at(parent->get(), name, held.path));
      ++opened;
      held.is_root = true;
      return held;
    }
    if (status && status->is_link()) {
      // A root named as a link to a directory is followed once, as the scan follows it: the
      // directory it leads to now is held, and nothing below it is followed.
      try {
        held.dir = std::make_shared<const platform::UniqueFd>(platform::open_directory(held.path));
        ++opened;
        held.is_root = true;
        return held;
      } catch (const OsError&) {
        // A link to a file or to nothing: its finding is refused as a link.
      }
    }
    // A file named as a root: its directory.
    held.dir = parent;
  } catch (const OsError& e) {
    held.dir.reset();
    held.is_root = false;
    held.err = e.err();
  }
  return held;
}

}  // namespace

QuarantineRoots::QuarantineRoots(const std::vector<std::string>& roots) {
  held_.reserve(roots.size());
  std::map<std::string, std::shared_ptr<const platform::UniqueFd>> parents;
  std::size_t opened = 0;
  for (const std::string& root : roots) {
    if (opened + 2 > MAX_HELD_DIRECTORIES) {
      Held deferred;
      deferred.path = absolute_path(root);
      deferred.key = path_key(deferred.path);
      deferred.deferred = true;
      held_.push_back(std::move(deferred));
      continue;
    }
    held_.push_back(hold_root(root, parents, opened));
  }
}

const QuarantineRoots::Held* QuarantineRoots::innermost(const std::string& path) const {
  const std::string key = path_key(path);
  const Held* best = nullptr;
  for (const Held& held : held_)
    if (path_within(key, held.key) && (!best || held.key.size() > best->key.size())) best = &held;
  return best;
}

platform::UniqueFd open_named_directory(const std::string& path) {
  const std::string name = base_name(path);
  if (name.empty()) return platform::open_directory(path);
  const platform::UniqueFd parent = platform::open_directory(parent_path(path));
  return platform::open_directory_at(parent.get(), name, path);
}

HeldName hold_source(const std::string& source, const QuarantineRoots& roots) {
  const QuarantineRoots::Held* root = roots.innermost(source);
  if (!root) throw QuarantineError("quarantine source lies outside the scanned paths: " + source);
  QuarantineRoots::Held late;
  if (root->deferred) {
    std::map<std::string, std::shared_ptr<const platform::UniqueFd>> parents;
    std::size_t opened = 0;
    late = hold_root(root->path, parents, opened);
    root = &late;
  }
  const std::string link_on_the_way = "quarantine source path passes through a link: ";
  if (root->err == ELOOP) throw QuarantineError(link_on_the_way + root->path);
  if (root->err != 0)
    throw QuarantineError("cannot inspect source file: " + os_text(root->err, source));

  // Component by component below the root (for a root that is no directory, from its parent:
  // the root's own name is then the first step), never following a link.
  const std::vector<std::string> all = components(source);
  const std::size_t depth = components(root->path).size();
  std::vector<std::string> below(
      all.begin() + static_cast<std::ptrdiff_t>(std::min(depth, all.size())), all.end());
  std::string walked = root->path;
  if (!root->is_root) {
    below.insert(below.begin(), base_name(root->path));
    walked = parent_path(root->path);
  }
  // The root directory itself is no file.
  if (below.empty()) throw QuarantineError("quarantine source must be a regular, non-link file");

  HeldName held;
  held.path = source;
  held.root = root->dir;
  held.dir = held.root->get();
  for (std::size_t i = 0; i + 1 < below.size(); ++i) {
    walked = join_path(walked, below[i]);
    try {
      platform::UniqueFd next = platform::open_directory_at(held.dir, below[i], walked);
      held.owned = std::move(next);
    } catch (const OsError& e) {
      if (e.err() == ELOOP) throw QuarantineError(link_on_the_way + walked);
      throw QuarantineError("cannot inspect source file: " + os_text(e.err(), source));
    }
    held.dir = held.owned.get();
  }
  held.name = below.back();
  return held;
}

}  // namespace pellor_tessel::vault
