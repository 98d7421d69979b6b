/*
 * Saves the last-scan summary as JSON in the state directory and reads it back under strict
 * checks. Loading bounds the size, parses, identifies the schema, then checks the member names,
 * the counters, the text fields and finally whether the outcome agrees with the counters. Later
 * checks dereference members that the name check has proved present, so that order matters. An
 * older-schema summary is brought to the current set of members before it is returned.
 */
#include "pellor_tessel/status/last_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/state_folder.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::status {
namespace {

// Passed to the bounded read, so an oversized file is reported without being parsed.
constexpr std::size_t MAX_SUMMARY_BYTES = 32768;
constexpr const char* LAST_SCAN_NAME = "last-scan.json";
// The summary the program writes holds 8 values (the object and its seven members).
constexpr std::size_t MAX_SUMMARY_VALUES = 64;

// The older format lacks files_hashed and bytes_hashed; load_last_scan adds both after validation.
const std::set<std::string> LEGACY_MEMBERS = {"schema", "completed_at", "findings", "issues",
                                              "outcome"};
const std::set<std::string> CURRENT_MEMBERS = {"schema",       "completed_at", "findings", "issues",
                                               "files_hashed", "bytes_hashed", "outcome"};

// Takes the result of find directly, so an absent member (null) fails just like a negative number
// or a value not held as int64.
bool is_counter(const json::Value* v) {
  return v && v->is_int64() && v->as_int() >= 0;
}

}  // namespace

std::string last_scan_path(const std::string& state_dir) {
  return join_path(join_path(state_dir, "status"), LAST_SCAN_NAME);
}

void save_last_scan(const std::string& state_dir, const LastScanSummary& s) {
  const StateFolder folder(state_dir, "status");
  folder.write_json(LAST_SCAN_NAME,
                    json::Value{{"schema", LAST_SCAN_SCHEMA},
                                {"completed_at", s.completed_at},
                                {"findings", s.findings},
                                {"issues", s.issues},
                                {"files_hashed", s.files_hashed},
                                {"bytes_hashed", s.bytes_hashed},
                                {"outcome", s.outcome}},
                    0600);
}

// There are three results: a summary, an error message, or neither. Neither means that the folder
// or the file does not exist, which is not treated as an error.
LoadedLastScan load_last_scan(const std::string& state_dir) {
  auto fail = [](std::string message) { return LoadedLastScan{std::nullopt, std::move(message)}; };
  json::Value doc;
  try {
    // Read through the held status folder: a link, a special file or the wrong kind of file in
    // place of the folder or the summary is refused by its path, never followed or waited on.
    const std::optional<StateFolder> folder = StateFolder::open_existing(state_dir, "status");
    if (!folder) return {};
    std::optional<BoundedRead> raw = folder->read_if_present(LAST_SCAN_NAME, MAX_SUMMARY_BYTES);
    if (!raw) return {};
    if (raw->too_large) return fail("last-scan summary is unexpectedly large");
    // The value limit applies during parsing, so a small file packed with many tiny values is
    // refused too and reported as too large.
    doc = json::strict_json_loads(raw->bytes, MAX_SUMMARY_VALUES);
  } catch (const json::TooManyValuesError&) {
    return fail("last-scan summary is unexpectedly large");
  } catch (const OsError& e) {
    return fail(std::string("cannot read last-scan summary: ") + e.what());
  } catch (const json::ParseError& e) {
    return fail(std::string("cannot read last-scan summary: ") + e.what());
  }

  if (!doc.is_object()) return fail("last-scan summary is not an object");
  const json::Value* schema = doc.find("schema");
  const bool legacy =
      schema && schema->is_string() && schema->as_string() == LEGACY_LAST_SCAN_SCHEMA;
  const bool current = schema && schema->is_string() && schema->as_string() == LAST_SCAN_SCHEMA;
  if (!legacy && !current) return fail("last-scan summary schema is invalid");

  std::set<std::string> members;
  for (const auto& m : doc.as_object()) members.insert(m.key);
  // The set must match exactly: an extra member fails as a missing one does. This is what allows
  // the lookups of completed_at and outcome below to be dereferenced without a null test.
  if (members != (legacy ? LEGACY_MEMBERS : CURRENT_MEMBERS))
    return fail("last-scan summary fields are invalid");

  bool counters_ok = is_counter(doc.find("findings")) && is_counter(doc.find("issues"));
  // Only the current schema is asked for the hash counters, since the older one was just required
  // not to have them.
  if (current)
    counters_ok =
        counters_ok && is_counter(doc.find("files_hashed")) && is_counter(doc.find("bytes_hashed"));
  if (!counters_ok) return fail("last-scan summary counters are invalid");

  const json::Value* completed = doc.find("completed_at");
  if (!completed->is_string() || completed->as_string().empty())
    return fail("last-scan summary text fields are invalid");

  const json::Value* outcome = doc.find("outcome");
  static const std::set<std::string> OUTCOMES = {"incomplete", "no_configured_rule_matches",
                                                 "configured_rule_matches_detected"};
  if (!outcome->is_string() || !OUTCOMES.count(outcome->as_string()))
    return fail("last-scan summary outcome is invalid");

  const int64_t findings = doc.find("findings")->as_int();
  const int64_t issues = doc.find("issues")->as_int();
  // The outcome must agree with the counters: "no_configured_rule_matches" with 3 findings is
  // refused. The next check wants at least one finding and no issues. "incomplete" is accepted
  // with any counts.
  if (outcome->as_string() == "no_configured_rule_matches" && (findings != 0 || issues != 0))
    return fail("last-scan summary clean outcome is inconsistent");
  if (outcome->as_string() == "configured_rule_matches_detected" && (findings == 0 || issues != 0))
    return fail("last-scan summary finding outcome is inconsistent");

  if (legacy) {
    // An empty value rather than 0 marks the counts as not recorded, so they cannot be taken for a
    // scan that hashed nothing. The schema member keeps the older name.
    doc.set("files_hashed", json::Value());
    doc.set("bytes_hashed", json::Value());
  }
  return LoadedLastScan{std::move(doc), std::nullopt};
}

}  // namespace pellor_tessel::status
