// quarantine list and quarantine restore: thin shells over the vault that print text or one
// JSON document. Refusals travel to the entry point, which prints them and exits with 2.
#include <iostream>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

namespace pellor_tessel::cli {
namespace {

// Legacy metadata does not type every member; print whatever is stored.
std::string text_of(const json::Value& value) {
  return value.is_string() ? value.as_string() : json::canonical_json_bytes(value);
}

}  // namespace

int _command_quarantine_list(const Args& args) {
  const std::string state_dir = _state_dir(args);
  const vault::EntryListing listing = vault::list_entries(state_dir);
  if (args.json) {
    _emit_json(json::Value{{"schema", "pellor.tessel.quarantine-list.v1"},
                           {"generated_at", format_utc()},
                           {"state_dir", state_dir},
                           {"entries", json::Array(listing.entries)},
                           {"errors", json::Array(listing.errors)}});
  } else {
    if (listing.entries.empty()) std::cout << "No quarantine entries.\n";
    for (const auto& entry : listing.entries) {
      std::cout << text_of(*entry.find("id")) << "  " << text_of(*entry.find("state")) << "  "
                << text::console_text(text_of(*entry.find("original_path"))) << "  "
                << text_of(*entry.find("sha256")) << "\n";
    }
    std::cout.flush();
    for (const auto& error : listing.errors)
      std::cerr << "INVALID " << error.find("entry")->as_string() << ": "
                << error.find("error")->as_string() << "\n";
    std::cerr.flush();
  }
  return listing.errors.empty() ? EXIT_OK : EXIT_INCOMPLETE;
}

int _command_restore(const Args& args) {
  const std::string state_dir = _state_dir(args);
  const json::Value result = vault::restore_entry(args.entry_id, state_dir, args.destination);
  if (args.json) {
    json::Value document = result;
    document.set("schema", "pellor.tessel.restore-result.v1");
    document.set("restored_at", format_utc());
    _emit_json(document);
  } else {
    std::cout << "Restored " << result.find("id")->as_string() << " to "
              << result.find("destination")->as_string() << "; verified recovery copy retained.\n";
    std::cout.flush();
  }
  return EXIT_OK;
}

}  // namespace pellor_tessel::cli
