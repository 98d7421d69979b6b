/*
 * Turns an entry's metadata file into a checked JSON value, and such a value back into a staged
 * file. Reading goes from bounded bytes through strict parsing and the schema choice to the checks
 * both formats share, then, for the current format, to the MAC, envelope, tag and provenance
 * checks. Later steps dereference members that earlier ones proved present, so that order matters.
 * Writing signs current-format metadata with a device root loaded for that call, then stages it
 * for commit. The size helpers compute written lengths without writing, which is how the restore
 * history is trimmed.
 */
#include "pellor_tessel/vault/entry_metadata.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/vault/cairn.hpp"
#include "pellor_tessel/vault/crypto_vault.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

namespace pellor_tessel::vault {
namespace {

constexpr const char* STATES[] = {"copy_ready", "quarantined", "copy_only", "restored"};
constexpr const char* LEGACY_FIELDS[] = {"schema",          "id",
                                         "state",           "original_path",
                                         "sha256",          "size",
                                         "original_mode",   "original_modified_ns",
                                         "created_at",      "quarantined_at",
                                         "restore_history", "matches"};
constexpr const char* V2_EXTRA_FIELDS[] = {"cairn", "vault", "content_tag", "metadata_mac"};
// The state, quarantined_at, restore_history and vault members are left out, so they can change
// without making the content undecryptable. Changing this list alters the AAD of existing entries,
// whose key wrap then no longer authenticates.
constexpr const char* AAD_FIELDS[] = {"schema",
                                      "id",
                                      "original_path",
                                      "sha256",
                                      "size",
                                      "original_mode",
                                      "original_modified_ns",
                                      "created_at",
                                      "matches",
                                      "cairn"};

// An absent member is skipped, not written as null. Metadata must therefore hold its final AAD
// members before the content key is wrapped: adding cairn afterwards would yield different bytes.
json::Value aad_projection(const json::Value& metadata) {
  json::Value projection = json::Value::object();
  for (const char* field : AAD_FIELDS)
    if (const json::Value* v = metadata.find(field)) projection.set(field, *v);
  return projection;
}

// Lower case only. validate_entry_id folds its input first, but valid_sha256 does not, so a digest
// containing "A" is refused.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool valid_sha256(const json::Value& value) {
  return value.is_string() && value.as_string().size() == 64 &&
         std::all_of(value.as_string().begin(), value.as_string().end(), is_hex_digit);
}

// Demands the exact member set: 12 for the legacy format, 16 for the current one. The count
// refuses extras and the lookups refuse substitutes: 12 members with one misspelt pass the first
// test and fail the second.
bool has_fields(const json::Value& object, bool current) {
  const std::size_t expected =
      std::size(LEGACY_FIELDS) + (current ? std::size(V2_EXTRA_FIELDS) : 0);
  if (object.size() != expected) return false;
  for (const char* f : LEGACY_FIELDS)
    if (!object.contains(f)) return false;
  if (current)
    for (const char* f : V2_EXTRA_FIELDS)
      if (!object.contains(f)) return false;
  return true;
}

// The metadata file's bytes, refused past MAX_METADATA_BYTES (the parse refuses past
// MAX_METADATA_VALUES in the same words).
std::string read_metadata_text(const StateFolder& entry) {
  BoundedRead read;
  try {
    read = entry.read(METADATA_NAME, MAX_METADATA_BYTES);
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot read quarantine metadata: ") + e.what());
  }
  if (read.too_large) throw QuarantineError("quarantine metadata is unexpectedly large");
  // The explicit move matters because a member of a local is not moved implicitly on return;
  // without it the whole text would be copied.
  return std::move(read.bytes);
}

// The members both formats share: names, identity, digest, size, state and lists.
void check_common_members(const json::Value& metadata, bool current, const std::string& name) {
  const json::Value* id = metadata.find("id");
  // has_fields has to come first: it short-circuits before id is dereferenced, and the unchecked
  // lookups below and in check_current_members rely on it. Comparing id with the folder name
  // refuses metadata copied into another entry's folder.
  if (!has_fields(metadata, current) || !id->is_string() || id->as_string() != name)
    throw QuarantineError("quarantine metadata fields or identity are invalid");
  if (!valid_sha256(*metadata.find("sha256")))
    throw QuarantineError("quarantine metadata digest is invalid");
  const json::Value& size = *metadata.find("size");
  // Zero passes, so an empty file can be an entry; -1 does not.
  if (!size.is_int64() || size.as_int() < 0)
    throw QuarantineError("quarantine metadata size is invalid");
  const json::Value& state = *metadata.find("state");
  if (!state.is_string() || std::none_of(std::begin(STATES), std::end(STATES),
                                         [&](const char* s) { return state.as_string() == s; }))
    throw QuarantineError("quarantine state is invalid");
  if (!metadata.find("restore_history")->is_array() || !metadata.find("matches")->is_array())
    throw QuarantineError("quarantine metadata lists are invalid");
}

// The current format's MAC, envelope, content tag and provenance record.
void check_current_members(const json::Value& metadata, const std::string& name,
                           const std::string& state_dir) {
  // Validation must not create a root: a freshly drawn one could not match the MAC of an existing
  // entry.
  const DeviceRoot device = load_device_root(state_dir, false);
  verify_metadata(device, metadata);
  (void)VaultEnvelope::from_json(*metadata.find("vault"));
  // The entry must name the protection its root is stored under now: a record saying
  // "filesystem-0600-preview" is refused once the loaded root reports
  // "windows-dpapi-current-user".
  if (metadata.find("vault")->find("device_key_protection")->as_string() != device.protection)
    throw QuarantineError("vault device-key protection record is inconsistent");
  decode_content_tag(*metadata.find("content_tag"));
  validate_quarantine_record(*metadata.find("cairn"), name, metadata.find("sha256")->as_string());
}

// Bytes one history item takes in the metadata file: the items of restore_history stand two
// levels deep, so each of their lines is indented by four more blanks than readable_json
// gives them alone, and a comma and a line feed part them.
std::size_t history_item_file_bytes(const json::Value& item) {
  // An item printed as 20 bytes over 3 lines costs 20 + 4 * 3 + 2 = 34. The last line has no line
  // feed of its own, hence the + 1 in the line count.
  const std::string text = json::readable_json(item);
  const std::size_t lines =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  return text.size() + 4 * lines + 2;
}

}  // namespace

// Upper-case letters are accepted and returned folded, so callers should use the result, not their
// input, as the folder name.
std::string validate_entry_id(const std::string& text) {
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Recognise every usual notation (URN prefix, braces, hyphens or none) so that a real UUID
  // in the wrong notation gets the more helpful message.
  std::string_view rest = lower;
  if (rest.starts_with("urn:uuid:")) rest.remove_prefix(9);
  // The length test keeps front and back off an empty view, which a bare "urn:uuid:" leaves
  // behind.
  if (rest.size() >= 2 && rest.front() == '{' && rest.back() == '}')
    rest = rest.substr(1, rest.size() - 2);
  std::string digits;
  for (char c : rest)
    if (c != '-') digits += c;
  if (digits.size() != 32 || !std::all_of(digits.begin(), digits.end(), is_hex_digit))
    throw QuarantineError("quarantine entry ID must be a UUID");
  std::string canonical = digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" +
                          digits.substr(12, 4) + "-" + digits.substr(16, 4) + "-" +
                          digits.substr(20, 12);
  // Hyphens were dropped wherever they stood, so this comparison is what refuses misplaced ones,
  // as well as braces and the URN prefix.
  if (canonical != lower) throw QuarantineError("quarantine entry ID must use canonical UUID form");
  return canonical;
}

// A missing or non-string schema counts as not current, so this can be asked of metadata that has
// not been validated.
bool is_current(const json::Value& metadata) {
  const json::Value* schema = metadata.find("schema");
  return schema && schema->is_string() && schema->as_string() == METADATA_SCHEMA;
}

StateFolder open_entry(const StateFolder& entries, const std::string& id) {
  try {
    return entries.folder(id, false);
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot read quarantine metadata: ") + e.what());
  }
}

json::Value read_metadata(const StateFolder& entry, const std::string& state_dir) {
  const std::string raw = read_metadata_text(entry);
  json::Value metadata;
  try {
    metadata = json::strict_json_loads(raw, MAX_METADATA_VALUES);
  } catch (const json::TooManyValuesError&) {
    throw QuarantineError("quarantine metadata is unexpectedly large");
  } catch (const json::ParseError& e) {
    throw QuarantineError(std::string("invalid quarantine metadata: ") + e.what());
  }
  if (!metadata.is_object()) throw QuarantineError("quarantine metadata must be an object");
  const json::Value* schema = metadata.find("schema");
  const bool current = is_current(metadata);
  const bool legacy =
      schema && schema->is_string() && schema->as_string() == LEGACY_METADATA_SCHEMA;
  if (!current && !legacy) throw QuarantineError("unsupported quarantine metadata schema");
  const std::string name = base_name(entry.path());
  check_common_members(metadata, current, name);
  if (current) check_current_members(metadata, name, state_dir);
  return metadata;
}

// The schema alone decides whether to sign; the metadata is not validated here. Nothing replaces
// the stored file until the caller commits the returned file.
StagedMetadata stage_metadata(const StateFolder& entry, const json::Value& metadata,
                              const std::string& state_dir) {
  json::Value written =
      is_current(metadata) ? sign_metadata(load_device_root(state_dir, false), metadata) : metadata;
  StagedFile file = entry.stage_json(METADATA_NAME, written, 0600);
  return StagedMetadata{std::move(written), std::move(file)};
}

// Despite the name, legacy metadata is accepted too and is written unsigned.
json::Value write_v2_metadata(const StateFolder& entry, const json::Value& metadata,
                              const std::string& state_dir) {
  StagedMetadata staged = stage_metadata(entry, metadata, state_dir);
  staged.file.commit();
  return std::move(staged.metadata);
}

std::string aad_bytes(const json::Value& metadata) {
  return json::canonical_json_bytes(aad_projection(metadata));
}

std::string decode_content_tag(const json::Value& value) {
  return decode_base64_member(value, "vault content tag", TAG_BYTES);
}

std::size_t metadata_file_bytes(const json::Value& metadata) {
  // atomic_write_json ends the document with one line feed.
  return json::readable_json(metadata).size() + 1;
}

// One item costing 34 bytes gives 36, and two give 70. The result excludes the "[]" that an empty
// history already occupies.
std::size_t history_file_bytes(const json::Array& items) {
  if (items.empty()) return 0;
  std::size_t bytes = 0;
  for (const json::Value& item : items) bytes += history_item_file_bytes(item);
  // "[\n" and "\n  ]" in place of "[]", less the comma the last item does not have.
  return bytes + 2;
}

void append_restore_history(json::Array& history, json::Value item) {
  history.push_back(std::move(item));
  std::size_t bytes = history_file_bytes(history);
  std::size_t drop = 0;
  // Subtracting an item's own cost keeps bytes equal to history_file_bytes of what remains: three
  // items of 34 start at 104, and dropping one leaves 70. The first condition stops at one item
  // even if that item alone exceeds the byte bound.
  while (history.size() - drop > 1 &&
         (history.size() - drop > MAX_RESTORE_HISTORY || bytes > MAX_RESTORE_HISTORY_BYTES)) {
    bytes -= history_item_file_bytes(history[drop]);
    ++drop;
  }
  // Erasing once after the loop keeps history[drop] pointing at the oldest item still kept while
  // the loop runs, and shifts the survivors a single time.
  history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace pellor_tessel::vault
