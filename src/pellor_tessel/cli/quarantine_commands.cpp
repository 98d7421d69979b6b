// quarantine list and quarantine restore: thin shells over the vault that print text or one
// JSON document. Refusals travel to the entry point, which prints them and exits with 2.
#include <iostream>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/cli/commands.hpp"
#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

namespace pellor_tessel::cli {
namespace {

// Legacy metadata does not type every member; print whatever is stored, in console form.
std::string text_of(const json::Value& value) {
  // Strings print without JSON quotes; any other type prints as its JSON text, so a null shows as
  // null.
  return text::console_text(value.is_string() ? value.as_string()
                                              : json::canonical_json_bytes(value));
}

}  // namespace

// Damaged entries do not stop the listing: they are collected in errors, shown beside the good
// ones, and turn the exit code into EXIT_INCOMPLETE in both output modes.
int command_quarantine_list(const GlobalOptions& global, bool json) {
  const std::string state = state_dir(global);
  const vault::EntryListing listing = vault::list_entries(state);
  if (json) {
    emit_json(json::Value{{"schema", "pellor.tessel.quarantine-list.v1"},
                          {"generated_at", format_utc()},
                          {"state_dir", state},
                          {"entries", json::Array(listing.entries)},
                          {"errors", json::Array(listing.errors)}});
  } else {
    // No early return here, since there may be errors to report even when no entry is readable.
    if (listing.entries.empty()) std::cout << "No quarantine entries.\n";
    for (const auto& entry : listing.entries) {
      // The results of find() are dereferenced unchecked, here and below, so each listed entry
      // must carry id, state, original_path and sha256, whatever their types.
      const json::Value& original = *entry.find("original_path");
      std::cout << text_of(*entry.find("id")) << "  " << text_of(*entry.find("state")) << "  "
                << (original.is_string() ? text::console_text(original.as_string())
                                         : text_of(original))
                << "  " << text_of(*entry.find("sha256")) << "\n";
    }
    // Flushed before the errors go to the other stream, so that on a shared terminal the entries
    // appear first.
    std::cout.flush();
    for (const auto& error : listing.errors)
      std::cerr << "INVALID " << text_of(*error.find("entry")) << ": "
                << text_of(*error.find("error")) << "\n";
    std::cerr.flush();
  }
  return listing.errors.empty() ? EXIT_OK : EXIT_INCOMPLETE;
}

// A refused restore leaves as an exception from restore_entry before anything is printed, so
// reaching the output code means success and EXIT_OK is the only return value.
int command_restore(const GlobalOptions& global, const RestoreOptions& options) {
  const json::Value result =
      vault::restore_entry(options.entry_id, state_dir(global), options.destination);
  if (options.json) {
    // A copy, because result is const and the schema and time are added to it.
    json::Value document = result;
    document.set("schema", "pellor.tessel.restore-result.v1");
    document.set("restored_at", format_utc());
    emit_json(document);
  } else {
    std::cout << "Restored " << text::console_text(result.find("id")->as_string()) << " to "
              << text::console_text(result.find("destination")->as_string())
              << "; verified recovery copy retained.\n";
    std::cout.flush();
  }
  return EXIT_OK;
}

}  // namespace pellor_tessel::cli
