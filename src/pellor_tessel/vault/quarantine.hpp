// Moving a finding into the encrypted, authenticated quarantine vault; listing and restoring
// entries without ever overwriting a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/scan/records.hpp"

namespace pellor_tessel::vault {

// Encrypts the finding's file into a new committed entry and removes the file. Returns the
// entry's final metadata (id, state "quarantined", original_path, sha256, ...). Throws
// QuarantinePartialError when the copy is committed but the file stays, QuarantineError for
// refusals, OsError for operating-system failures it does not name.
json::Value quarantine_finding(const scan::FileFinding& finding, const std::string& state_dir);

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

}  // namespace pellor_tessel::vault
