// The status command: feed, last scan, quarantine and inventory in one document.
#include <iostream>
#include <map>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/cli/commands.hpp"
#include "pellor_tessel/cli/feed_notice.hpp"
#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/feed_store.hpp"
#include "pellor_tessel/inventory/inventory.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/rules.hpp"
#include "pellor_tessel/status/last_scan.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

namespace pellor_tessel::cli {
namespace {

// Works byte by byte. The cast to unsigned char is required because std::tolower is undefined for
// negative values, which a plain char may hold for non-ASCII bytes.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Cuts UTF-8 text to its first n code points.
std::string first_code_points(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls where code point n + 1 begins and never splits a character: "aéb" with n = 2 is cut at
    // byte 3, keeping a and both bytes of é.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

#if defined(_WIN32)
// Used by the status document only when the inventory reports an empty system name; lower case
// like the name it replaces.
constexpr const char* BUILD_PLATFORM = "windows";
#elif defined(__APPLE__)
constexpr const char* BUILD_PLATFORM = "darwin";
#else
constexpr const char* BUILD_PLATFORM = "linux";
#endif

}  // namespace

// Gathers everything before printing, so the text and JSON forms describe the same feed
// inspection, quarantine listing and last scan.
int command_status(const GlobalOptions& global, bool json) {
  // The qualifier is needed: the new variable is already in scope in its own initializer and would
  // hide the function of the same name.
  const std::string state_dir = cli::state_dir(global);
  const std::string keyring = keyring_path(global, state_dir);
  const feed::FeedStatus feed_status = feed::inspect_feed(state_dir, keyring).status;
  const vault::EntryListing listing = vault::list_entries(state_dir);
  const status::LoadedLastScan last = status::load_last_scan(state_dir);

  std::map<std::string, long long> states;
  for (const auto& entry : listing.entries) {
    const json::Value* state = entry.find("state");
    // A state that is not a string is counted under its JSON text, and a missing one under "null",
    // so the counts add up to the number of entries. Two entries reading "quarantined" and one
    // without a state give 2 and 1.
    ++states[state && state->is_string()
                 ? state->as_string()
                 : json::canonical_json_bytes(state ? *state : json::Value())];
  }
  json::Value state_counts = json::Value::object();
  // The map is ordered by name, so the states are added in the same order whatever order the
  // entries were listed in.
  for (const auto& [name, count] : states) state_counts.set(name, count);

  const json::Value inventory = inventory::collect_inventory();
  // Relies on the inventory having a host object with a string member system; an empty string is
  // allowed and handled next.
  std::string platform_name = lower(inventory.find("host")->find("system")->as_string());
  if (platform_name.empty()) platform_name = BUILD_PLATFORM;
  // Names the feed by its sequence when it has one, for example sequence-12, and otherwise by the
  // text of its state.
  const std::string label = feed_status.sequence
                                ? "sequence-" + std::to_string(*feed_status.sequence)
                                : feed::feed_state_text(feed_status.state);

  // Points into last, which therefore has to outlive the lookups below; null means that no summary
  // was loaded.
  const json::Value* summary = last.summary ? &*last.summary : nullptr;
  // The fallback applies only when there is no summary at all. A loaded summary must contain every
  // key asked for here, because the find result is dereferenced. Without a summary, findings reads
  // 0 while last_scan_outcome is null and available is false, which tells it from a scan that
  // found nothing.
  auto from_summary = [&](const char* key, const json::Value& fallback) {
    return summary ? *summary->find(key) : fallback;
  };
  // A copy, because listing is const and its error count is still needed for the text output and
  // the exit code.
  json::Array errors(listing.errors.begin(), listing.errors.end());
  // Built in both modes, though only JSON prints it. The definitions text is limited to 80 code
  // points, and state_counts and errors are moved in, so later code must not read them.
  const json::Value doc{
      {"schema", "pellor.tessel.status.v2"},
      {"contract_version", 2},
      {"version", VERSION},
      {"generated_at", format_utc()},
      {"platform", platform_name},
      {"definitions", first_code_points("built-in:" + std::string(VERSION) + ";feed:" + label, 80)},
      {"last_scan", from_summary("completed_at", json::Value())},
      {"findings", from_summary("findings", 0)},
      {"last_scan_outcome", from_summary("outcome", json::Value())},
      {"last_scan_errors", from_summary("issues", 0)},
      {"last_scan_files_hashed", from_summary("files_hashed", json::Value())},
      {"last_scan_bytes_hashed", from_summary("bytes_hashed", json::Value())},
      {"last_scan_diagnostic",
       json::Value{{"available", summary != nullptr},
                   {"error", last.error ? json::Value(*last.error) : json::Value()}}},
      {"quarantine_count", listing.entries.size()},
      {"scanner_mode", "on-demand"},
      {"real_time_protection", false},
      {"state_dir", state_dir},
      {"built_in_rules", scan::builtin_rules().size()},
      {"feed", feed_status.to_json()},
      {"quarantine", json::Value{{"entries", listing.entries.size()},
                                 {"states", std::move(state_counts)},
                                 {"metadata_errors", std::move(errors)}}},
      {"inventory", inventory}};

  if (json) {
    emit_json(doc);
  } else {
    std::cout << "Pellor Tessel " << VERSION << ": on-demand scanner (real-time protection: no)\n";
    std::cout << "State directory: " << text::console_text(state_dir) << "\n";
    std::cout << "Feed: " << feed::feed_state_text(feed_status.state)
              << "; verified rules: " << feed_status.rules_count << "\n";
    // Flushed before each switch to standard error, so the feed error and the expiry notice appear
    // right below the feed line on a terminal.
    std::cout.flush();
    if (feed_status.error) {
      std::cerr << "Feed error: " << text::console_text(*feed_status.error) << "\n";
      std::cerr.flush();
    }
    if (const auto notice = feed_expiry_notice(feed_status)) {
      std::cerr << *notice << "\n";
      std::cerr.flush();
    }
    std::cout << "Quarantine entries: " << listing.entries.size()
              << "; metadata errors: " << listing.errors.size() << "\n";
  }
  // An invalid feed, damaged quarantine metadata or an error loading the last scan each make the
  // status incomplete. Findings of the last scan do not, nor does a missing summary that came
  // without an error.
  const bool incomplete =
      feed_status.state == feed::FeedState::Invalid || !listing.errors.empty() || last.error;
  return incomplete ? EXIT_INCOMPLETE : EXIT_OK;
}

}  // namespace pellor_tessel::cli
