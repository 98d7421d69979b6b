// An entry's metadata as both entry formats keep it: entry ids, reading and validating
// metadata.json, signing and rewriting it, the additional authenticated data, and the size
// bounds that keep every document the writer produces within what the reader accepts.
#pragma once

#include <cstddef>
#include <string>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/state_folder.hpp"

namespace pellor_tessel::vault {

// The quarantine's folders below the state directory.
inline constexpr const char* QUARANTINE_FOLDER = "quarantine";
inline constexpr const char* ENTRIES_FOLDER = "quarantine/entries";
// Where earlier versions kept the restore lock, inside the entry; removed when met.
inline constexpr const char* LEGACY_RESTORE_LOCK_NAME = ".restore.lock";
// The restore lock and the pending record of an entry, in the quarantine folder.
inline std::string restore_lock_name(const std::string& entry_id) {
  return ".restore-" + entry_id + ".lock";
}
inline std::string restore_pending_name(const std::string& entry_id) {
  return ".restore-" + entry_id + ".pending";
}

// The canonical lowercase form of an entry id. Throws QuarantineError for any other text.
std::string validate_entry_id(const std::string& text);
// Whether the metadata is of the current, encrypted format.
bool is_current(const json::Value& metadata);
// The entry folder id in the entries folder, never through a link. Throws QuarantineError
// ("cannot read quarantine metadata: ...") when it cannot be opened.
StateFolder open_entry(const StateFolder& entries, const std::string& id);
// Reads and validates the metadata of the entry folder, whose name is the entry id (for the
// current format: MAC, envelope, content tag and provenance record). Throws QuarantineError.
json::Value read_metadata(const StateFolder& entry, const std::string& state_dir);
// The entry's metadata as it is to be written next: for the current format signed afresh
// (device root loaded), for the legacy one as it is; complete and synced beside metadata.json
// until committed. Throws QuarantineError (device root) or OsError.
struct StagedMetadata {
  json::Value metadata;  // what commit puts in place
  StagedFile file;
};
StagedMetadata stage_metadata(const StateFolder& entry, const json::Value& metadata,
                              const std::string& state_dir);
// Signs current-format metadata afresh and writes it atomically with mode 0600; returns what
// was written. Throws QuarantineError (device root) or OsError.
json::Value write_v2_metadata(const StateFolder& entry, const json::Value& metadata,
                              const std::string& state_dir);
// The additional authenticated data of an entry's key wrap and content encryption.
std::string aad_bytes(const json::Value& metadata);
// The 16 bytes of the content tag. Throws QuarantineError.
std::string decode_content_tag(const json::Value& value);

// Bytes of the metadata file the writer makes of the metadata (closing line feed included).
std::size_t metadata_file_bytes(const json::Value& metadata);
// Bytes the items of a restore history take in the metadata file beyond an empty history.
std::size_t history_file_bytes(const json::Array& items);
// Appends a restore to the history, then drops the oldest items until at most
// MAX_RESTORE_HISTORY items taking at most MAX_RESTORE_HISTORY_BYTES remain. The newest item
// always stays: one item is far below the byte bound.
void append_restore_history(json::Array& history, json::Value item);

}  // namespace pellor_tessel::vault
