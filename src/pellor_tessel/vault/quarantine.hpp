// Moving a finding into the encrypted, authenticated quarantine vault; listing and restoring
// entries without ever overwriting a file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
// Hidden file in an entry directory whose lock keeps two restores of one entry apart.
inline constexpr const char* RESTORE_LOCK_NAME = ".restore.lock";

// Encrypts the finding's file into a new committed entry and removes the file. Returns the
// entry's final metadata (id, state "quarantined", original_path, sha256, ...). Throws
// QuarantinePartialError when the copy is committed but the file stays, QuarantineError for
// refusals, OsError for operating-system failures it does not name.
json::Value quarantine_finding(const FileFinding& finding, const std::string& state_dir);

struct EntryListing {
  std::vector<json::Value> entries;  // list records, in directory-name order
  std::vector<json::Value> errors;   // {"entry", "error"} records
};

// Lists every entry; throws QuarantineError only when the entries directory cannot be listed.
EntryListing list_entries(const std::string& state_dir);

// Restores one entry to its former path or to destination, never overwriting. Returns the
// restore result. Throws QuarantineError.
json::Value restore_entry(const std::string& entry_id, const std::string& state_dir,
                          const std::optional<std::string>& destination);

// Test seam: called at fixed points ("encrypt_chunk" after each chunk of the source is read,
// "committed" right after an entry is committed, "before_link" just before a restore links its
// target) with the path concerned, so tests can change the world at exactly that moment.
// Not thread-safe; pass an empty function to remove it.
void set_test_hook(std::function<void(std::string_view point, const std::string& path)> hook);

}  // namespace pellor_tessel::vault
