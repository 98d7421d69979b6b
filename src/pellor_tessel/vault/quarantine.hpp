// Moving a finding into the encrypted, authenticated quarantine vault; listing and restoring
// entries without ever overwriting a file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/records.hpp"

namespace pellor_tessel::vault {

inline constexpr const char* METADATA_SCHEMA = "ambrel.quarantine.v2";
inline constexpr const char* LEGACY_METADATA_SCHEMA = "pellor.tessel.quarantine.v1";
inline constexpr const char* CONTENT_NAME = "content.amv2";
inline constexpr const char* LEGACY_CONTENT_NAME = "content.bin";
inline constexpr const char* METADATA_NAME = "metadata.json";
inline constexpr std::size_t MAX_METADATA_BYTES = 262144;
inline constexpr std::size_t COPY_CHUNK_BYTES = 1048576;
inline constexpr std::size_t MAX_RESTORE_HISTORY = 100;

// Points at which VaultOptions::hook is called.
enum class HookPoint {
  EncryptChunk,   // after each chunk of the source is read (path: the source)
  Committed,      // right after the entry is committed (path: the source)
  BeforeRemoval,  // the source passed its last identity check and is about to go (the source)
  BeforeLink,     // a restore is about to link its target (path: the target)
};

// Settings of one vault operation; the defaults are what the program uses.
struct VaultOptions {
  // Test seam: called at each HookPoint with the path concerned, so a test can change the
  // world at exactly that moment. Empty outside tests.
  std::function<void(HookPoint point, const std::string& path)> hook;
};

// Encrypts the finding's file into a new committed entry and removes the file. Returns the
// entry's final metadata (id, state "quarantined", original_path, sha256, ...). Throws
// QuarantinePartialError when the copy is committed but the file stays, QuarantineError for
// refusals, OsError for operating-system failures it does not name.
// The file is found, checked, read and removed through one descriptor of its directory, opened
// without following a link at any component, so the file removed is the one that was checked
// and copied. Calls share nothing in memory and may run on different threads.
json::Value quarantine_finding(const FileFinding& finding, const std::string& state_dir);
// quarantine_finding with explicit options.
json::Value quarantine_finding_with(const FileFinding& finding, const std::string& state_dir,
                                    const VaultOptions& options);

struct EntryListing {
  std::vector<json::Value> entries;  // list records, in directory-name order
  std::vector<json::Value> errors;   // {"entry", "error"} records
};

// Lists every entry; throws QuarantineError only when the entries directory cannot be listed.
EntryListing list_entries(const std::string& state_dir);

// Restores one entry to its former path or to destination, never overwriting. The target's
// directory is opened once without following a link at any component, and the content is
// written and published there only. Returns the restore result. Throws QuarantineError
// ("cannot read quarantine metadata: ..." for an id without an entry).
json::Value restore_entry(const std::string& entry_id, const std::string& state_dir,
                          const std::optional<std::string>& destination,
                          const VaultOptions& options = {});

// The lock file that keeps two restores of one entry apart: quarantine/.restore-ID.lock below
// the state directory, so an entry directory holds nothing but its metadata and content.
std::string restore_lock_path(const std::string& state_dir, const std::string& entry_id);

}  // namespace pellor_tessel::vault
