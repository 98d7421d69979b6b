// Deleting quarantine entries for good, and naming an entry by a unique prefix of its id.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/state_folder.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/vault/entry_metadata.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

namespace pellor_tessel::vault {
namespace {

constexpr std::size_t CANONICAL_ID_CHARS = 36;

// Whether text can be the start of a canonical id (8-4-4-4-12 hexadecimal digits) without
// being a whole one; other text keeps the refusal of the id's validation.
bool could_be_id_prefix(const std::string& text) {
  if (text.size() < MIN_ENTRY_ID_PREFIX_CHARS || text.size() >= CANONICAL_ID_CHARS) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

[[noreturn]] void refuse_unknown(const std::string& text) {
  throw QuarantineError("no quarantine entry with id " + text);
}

}  // namespace

std::string resolve_entry_id(const std::string& text, const std::string& state_dir) {
  try {
    (void)validate_entry_id(text);
    return text;
  } catch (const QuarantineError&) {
    if (!could_be_id_prefix(text)) throw;
  }
  const std::string prefix = lower(text);
  std::vector<std::string> names;
  try {
    const std::optional<StateFolder> entries =
        StateFolder::open_existing(state_dir, ENTRIES_FOLDER);
    if (!entries) refuse_unknown(text);
    names = platform::list_directory(entries->fd(), entries->path());
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot list quarantine: ") + e.what());
  }
  std::vector<std::string> candidates;
  for (const auto& name : names) {
    if (!name.starts_with(prefix)) continue;
    try {
      if (validate_entry_id(name) == name) candidates.push_back(name);
    } catch (const QuarantineError&) {
      // Not an entry's name.
    }
  }
  if (candidates.empty()) refuse_unknown(text);
  if (candidates.size() > 1) {
    std::sort(candidates.begin(), candidates.end());
    std::string list;
    for (const auto& id : candidates) list += (list.empty() ? "" : ", ") + id;
    throw QuarantineError("quarantine entry id prefix " + text + " is ambiguous: it matches " +
                          list);
  }
  return candidates.front();
}

std::string delete_entry(const std::string& entry_id, const std::string& state_dir) {
  std::string id = validate_entry_id(entry_id);
  std::optional<StateFolder> entries;
  try {
    entries = StateFolder::open_existing(state_dir, ENTRIES_FOLDER);
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot inspect quarantine entry: ") + e.what());
  }
  if (!entries) refuse_unknown(id);
  const std::string entry_dir = entries->path_of(id);
  std::optional<StateFolder> entry;
  try {
    entry = entries->existing_folder(id);
  } catch (const OsError& e) {
    if (e.err() == ELOOP || e.err() == ENOTDIR)
      throw QuarantineError("quarantine entry is not a directory: " + entry_dir);
    throw QuarantineError(std::string("cannot inspect quarantine entry: ") + e.what());
  }
  if (!entry) refuse_unknown(id);
  const StateFolder quarantine(state_dir, QUARANTINE_FOLDER, false);
  // Never while a restore of the entry reads its content or rewrites its metadata.
  std::optional<FileLock> lock = quarantine.try_lock(restore_lock_name(id), 0600);
  if (!lock) throw QuarantineError("a restore of this quarantine entry is in progress");
  // A killed restore may have left decrypted content under a hidden name that only the next
  // restore of the entry finds; deleting the entry would leave it behind for good.
  if (quarantine.contains(restore_pending_name(id)))
    throw QuarantineError("an interrupted restore of this entry may have left a temporary file (" +
                          quarantine.path_of(restore_pending_name(id)) +
                          "); restore the entry once more to remove it, then delete it");

  {
    const std::vector<std::string> names = platform::list_directory(entry->fd(), entry_dir);
    const std::string known[] = {METADATA_NAME, CONTENT_NAME, LEGACY_CONTENT_NAME,
                                 LEGACY_RESTORE_LOCK_NAME};
    for (const auto& name : names)
      if (std::find(std::begin(known), std::end(known), name) == std::end(known))
        throw QuarantineError("quarantine entry holds a file that is none of its own: " +
                              join_path(entry_dir, name) + "; nothing was deleted");
    // The metadata holds the wrapped content key: once it is gone for good, what is left of
    // the ciphertext can no longer be decrypted, whatever happens next.
    if (entry->remove(METADATA_NAME)) platform::fsync_directory_fd(entry->fd(), entry_dir);
    for (const char* name : {CONTENT_NAME, LEGACY_CONTENT_NAME, LEGACY_RESTORE_LOCK_NAME})
      entry->remove(name);
    entry.reset();  // closed before its folder is removed, which some systems require
  }
  try {
    platform::remove_directory_at(entries->fd(), id, entry_dir);
  } catch (const OsError&) {
    throw QuarantineError(
        "quarantine entry's metadata and content were deleted, but its "
        "directory could not be removed: " +
        entry_dir);
  }
  platform::fsync_directory_fd(entries->fd(), entries->path());
  // Held by this deletion, the lock guards nothing any more: a later restore of the id finds no
  // entry before it takes a lock.
  try {
    quarantine.remove(restore_lock_name(id));
  } catch (const OsError&) {
  }
  return id;
}

}  // namespace pellor_tessel::vault
