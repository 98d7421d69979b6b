// Moving a finding into the encrypted, authenticated quarantine vault; listing and restoring
// entries without ever overwriting a file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/records.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::vault {

inline constexpr const char* METADATA_SCHEMA = "ambrel.quarantine.v2";
inline constexpr const char* LEGACY_METADATA_SCHEMA = "pellor.tessel.quarantine.v1";
inline constexpr const char* CONTENT_NAME = "content.amv2";
inline constexpr const char* LEGACY_CONTENT_NAME = "content.bin";
inline constexpr const char* METADATA_NAME = "metadata.json";
inline constexpr std::size_t COPY_CHUNK_BYTES = 1048576;
inline constexpr std::size_t MAX_RESTORE_HISTORY = 100;
// The restore history also keeps to this many bytes of the metadata file (the newest items
// stay). It holds 100 restores to the longest paths of Linux and macOS with every byte
// escaped, and at least 21 to the longest paths of Windows.
inline constexpr std::size_t MAX_RESTORE_HISTORY_BYTES = 4194304;
// The largest metadata file that is read. Quarantine refuses, before anything is committed or
// removed, an entry whose metadata with a full restore history could outgrow it; the largest
// entry a verified feed can cause (every feed rule and both built-in rules matching, with the
// longest names, descriptions and sources, and the longest path) stays far below it.
inline constexpr std::size_t MAX_METADATA_BYTES = 16777216;
// The most JSON values a metadata file may hold, beside its byte bound, so that a file at the
// byte bound costs its reader a few times its size and never forty. The largest metadata the
// program writes (every feed rule and both built-in rules matching, seven values a match, and
// a full restore history, three a restore) holds about 14,700; the rest is room to spare.
inline constexpr std::size_t MAX_METADATA_VALUES = 32768;

// Points at which VaultOptions::hook is called.
enum class HookPoint {
  EncryptChunk,   // after each chunk of the source is read (path: the source)
  Committed,      // right after the entry is committed (path: the source)
  BeforeRemoval,  // the source passed its last identity check and is about to go (the source)
  Removed,        // the source is gone; its entry's new state is about to be put in place
  Published,      // a restored file has its name; the restore is about to be recorded (target)
  RestoreChunk,   // a restore wrote one more chunk of content (path: the target)
  BeforeLink,     // a restore is about to link its target (path: the target)
};

// Settings of one vault operation; the defaults are what the program uses.
struct VaultOptions {
  // Test seam: called at each HookPoint with the path concerned, so a test can change the
  // world at exactly that moment. Empty outside tests.
  std::function<void(HookPoint point, const std::string& path)> hook;
  // Test seam: restore through a named temporary even where the file system offers a file
  // without a name, as on systems that have none.
  bool named_restore_temporary = false;
};

// The scan or watch roots a quarantine works below, held from the start of the operation.
// Links in each root's parent path, and a root that is itself a link to a directory, are
// resolved once, here, so a home or download folder reached through a link is quarantined
// like any other (its findings keep the root's spelling); everything below the root is never
// followed: each finding is found, checked, read and removed relative to the
// directories held here, whatever their paths come to name meanwhile.
class QuarantineRoots {
 public:
  // At most this many directories are held open, so that thousands of roots named at once
  // (a shell pattern) leave the scan its descriptors; roots beyond are resolved when the
  // first finding below them is quarantined.
  static constexpr std::size_t MAX_HELD_DIRECTORIES = 256;

  // One held root: the root directory itself, or for a root that is no directory (a file
  // named as a root) its parent, shared by the roots in that directory.
  struct Held {
    std::string path;  // absolute form, as the scan writes it
    std::string key;
    std::shared_ptr<const platform::UniqueFd> dir;  // none when deferred or not held
    bool is_root = false;                           // dir is the root itself
    int err = 0;                                    // why nothing could be held
    bool deferred = false;                          // beyond MAX_HELD_DIRECTORIES
  };

  // Holds each root, taken in the scan's absolute form ("~" expanded, made absolute,
  // normalised). A root that cannot be held is remembered with its error, for the findings
  // below it.
  explicit QuarantineRoots(const std::vector<std::string>& roots);

  // The innermost root the absolute path lies within, or null.
  const Held* innermost(const std::string& path) const;

 private:
  std::vector<Held> held_;
};

// The finding's file was moved into a committed entry, but the entry's record of that could
// not be put in place: its metadata still reads "copy_ready". Carries the entry's metadata as
// committed (id, original_path, sha256, ...).
class QuarantineUnrecordedError : public QuarantineError {
 public:
  QuarantineUnrecordedError(const std::string& message, json::Value entry)
      : QuarantineError(message), entry_(std::move(entry)) {}
  const json::Value& entry() const noexcept { return entry_; }

 private:
  json::Value entry_;
};

// Encrypts the finding's file into a new committed entry and removes the file. Returns the
// entry's final metadata (id, state "quarantined", original_path, sha256, ...). Throws
// QuarantinePartialError when the copy is committed but the file stays,
// QuarantineUnrecordedError when the file is gone but the entry could not record it,
// QuarantineError for refusals (a link between the root and the file is named in the
// message), OsError for operating-system failures it does not name. Every folder and file of
// the state directory is reached without following a link. A writer that finds no other at
// work first removes the partial entries that killed quarantines left.
// The file is found below the innermost of the held roots it lies within, through one
// descriptor of its directory, so the file removed is the one that was checked and copied.
// Calls share nothing in memory but the held roots, which they only read.
json::Value quarantine_finding(const FileFinding& finding, const std::string& state_dir,
                               const QuarantineRoots& roots, const VaultOptions& options = {});
// The same for a finding named on its own: its path is its root, held now.
json::Value quarantine_finding(const FileFinding& finding, const std::string& state_dir);

struct EntryListing {
  std::vector<json::Value> entries;  // list records, in directory-name order
  std::vector<json::Value> errors;   // {"entry", "error"} records
};

// Lists every entry; throws QuarantineError only when the entries directory cannot be listed.
EntryListing list_entries(const std::string& state_dir);

// Restores one entry to its former path or to destination, never overwriting. Links above the
// target's directory are resolved once; that directory itself must be no link. It is held
// open, and the content is written and published there only: without a name until it is
// complete and verified where the file system allows, else under a hidden temporary name that
// the next restore of the entry removes should this one be killed. Returns the restore
// result. Throws QuarantineError ("no quarantine entry with id ID" for an id without an
// entry). The new metadata is written and synced beside the old before the file gets its
// name; when something fails after that, the QuarantineError says that the file was restored
// and what could not be done ("quarantine entry ID was restored to PATH, but ...").
json::Value restore_entry(const std::string& entry_id, const std::string& state_dir,
                          const std::optional<std::string>& destination,
                          const VaultOptions& options = {});

// The shortest prefix of an entry id that names the entry (restore, delete).
inline constexpr std::size_t MIN_ENTRY_ID_PREFIX_CHARS = 8;
// The id of the entry the text names: a full id as it is (its validation is the caller's), or
// else a prefix of at least MIN_ENTRY_ID_PREFIX_CHARS characters of exactly one entry's id, in
// either letter case. Throws QuarantineError "no quarantine entry with id {text}", "quarantine
// entry id prefix {text} is ambiguous: it matches {id}, {id}", or the id validation's refusal.
std::string resolve_entry_id(const std::string& text, const std::string& state_dir);

// Deletes an entry for good: its metadata, which holds the wrapped content key, first (made
// durable before anything else), then its content, then its directory. Takes the entry's
// restore lock and refuses while a restore runs, or while an interrupted restore's record says
// a temporary may be left. Any entry directory is deleted, also one whose metadata is damaged;
// one holding files that are not an entry's is refused before anything is removed. Returns the
// canonical id. Throws QuarantineError ("no quarantine entry with id {id}" for an id without
// an entry), OsError for failures it does not name.
std::string delete_entry(const std::string& entry_id, const std::string& state_dir);

// The lock file that keeps two restores of one entry apart: quarantine/.restore-ID.lock below
// the state directory, so an entry directory holds nothing but its metadata and content.
std::string restore_lock_path(const std::string& state_dir, const std::string& entry_id);
// Where a restore of the entry writes down the named temporary it is about to create, for the
// next restore to remove should this one never end: quarantine/.restore-ID.pending.
std::string restore_pending_path(const std::string& state_dir, const std::string& entry_id);

}  // namespace pellor_tessel::vault
