// quarantine list and quarantine restore: thin shells over the vault that print text or one
// JSON document. Refusals travel to the entry point, which prints them and exits with 2.
#include <iostream>
#include <system_error>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/cli/commands.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

namespace pellor_tessel::cli {
namespace {

// Legacy metadata does not type every member; print whatever is stored, in console form.
std::string text_of(const json::Value& value) {
  // A string is unwrapped before printing, so it shows without quotes; any other value is printed
  // as its canonical JSON, so a stored number 68 reads 68 and a null reads null.
  return text::console_text(value.is_string() ? value.as_string()
                                              : json::canonical_json_bytes(value));
}

// Records the refusal in errors in both output modes, because the caller derives its exit code
// from that array. Only text mode also prints it; in JSON mode the message reaches the user
// through the document's errors member.
void refuse(const std::string& entry, const std::string& error, json::Array& errors, bool json) {
  errors.push_back(json::Value{{"entry", entry}, {"error", error}});
  if (json) return;
  std::cerr << "error: " << text::console_text(error) << "\n";
  std::cerr.flush();
}

// The date, size and first rule of a list record, as the text listing shows them after the
// four columns it always had: "2025-01-31T23:59:07Z  68 byte(s)  builtin:eicar-test-file".
std::string entry_details(const json::Value& entry) {
  // The date and the matches may be missing or null and then show as "-". The size is dereferenced
  // without a test, so a record passed here must have that member.
  const json::Value* at = entry.find("quarantined_at");
  const json::Value* matches = entry.find("matches");
  std::string rule = "-";
  if (matches && matches->is_array() && !matches->as_array().empty()) {
    const json::Value& first = matches->as_array().front();
    // Only the first match is shown. If it is not an object, or has no id, the rule stays "-".
    if (const json::Value* id = first.is_object() ? first.find("id") : nullptr) rule = text_of(*id);
  }
  return (at && !at->is_null() ? text_of(*at) : std::string("-")) + "  " +
         text_of(*entry.find("size")) + " byte(s)  " + rule;
}

}  // namespace

// Lists good and damaged entries from one listing, so an entry that cannot be read does not hide
// the others. The exit code depends on the errors alone: an empty quarantine gives EXIT_OK, while
// nine good entries and one damaged one give EXIT_INCOMPLETE, in text and JSON alike.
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
    if (listing.entries.empty()) std::cout << "No quarantine entries.\n";
    for (const auto& entry : listing.entries) {
      const json::Value& original = *entry.find("original_path");
      std::cout << text_of(*entry.find("id")) << "  " << text_of(*entry.find("state")) << "  "
                << (original.is_string() ? text::console_text(original.as_string())
                                         : text_of(original))
                << "  " << text_of(*entry.find("sha256")) << "  " << entry_details(entry) << "\n";
    }
    // Standard output is flushed before anything goes to standard error, so on a shared terminal
    // the INVALID lines follow the entries instead of landing among them.
    std::cout.flush();
    for (const auto& error : listing.errors)
      std::cerr << "INVALID " << text_of(*error.find("entry")) << ": "
                << text_of(*error.find("error")) << "\n";
    std::cerr.flush();
  }
  return listing.errors.empty() ? EXIT_OK : EXIT_INCOMPLETE;
}

int command_restore(const GlobalOptions& global, const RestoreOptions& options) {
  const std::string state = state_dir(global);
  // The typed id is resolved against the same state directory that the restore then uses. Nothing
  // is caught here: when either step throws, no success text or document is printed.
  const json::Value result = vault::restore_entry(vault::resolve_entry_id(options.entry_id, state),
                                                  state, options.destination);
  if (options.json) {
    // The result is const, so the schema and the time are set on a copy; the members that the
    // vault returned stay as they are beside them.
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

// Each id on its own: one refused (unknown, ambiguous, in use) leaves the others to be deleted.
int command_quarantine_delete(const GlobalOptions& global, const DeleteOptions& options) {
  const std::string state = state_dir(global);
  json::Array deleted;
  json::Array errors;
  for (const auto& text : options.entry_ids) {
    try {
      // Resolving and deleting share one try block, so a refusal from either is reported against
      // the id as typed. The resolved id is listed as deleted only after delete_entry has
      // returned.
      const std::string id = vault::delete_entry(vault::resolve_entry_id(text, state), state);
      deleted.push_back(id);
      if (!options.json) {
        // Each success is printed and flushed before the next id is tried, which keeps these lines
        // in order with the refusals written to standard error.
        std::cout << "Deleted " << text::console_text(id) << "; it cannot be restored.\n";
        std::cout.flush();
      }
    } catch (const PellorTesselError& e) {
      refuse(text, e.what(), errors, options.json);
    } catch (const std::system_error& e) {
      refuse(text, e.what(), errors, options.json);
    }
  }
  // Must be read before the document is built: errors is moved into it there, and the array could
  // no longer tell whether anything was refused.
  const bool refused = !errors.empty();
  if (options.json)
    emit_json(json::Value{{"schema", "pellor.tessel.quarantine-delete.v1"},
                          {"generated_at", format_utc()},
                          {"state_dir", state},
                          {"deleted", std::move(deleted)},
                          {"errors", std::move(errors)}});
  return refused ? EXIT_INCOMPLETE : EXIT_OK;
}

}  // namespace pellor_tessel::cli
