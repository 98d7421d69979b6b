/*
 * Builds the provenance record of a quarantine entry and later checks that a stored one still fits
 * its entry and payload. Creation and validation share commitment_of, which hashes the domain
 * string, the raw predecessor bytes and the canonical JSON of the record without its commitment.
 * Validation first proves the member set, then the fixed values, and recomputes the hash last, so
 * each step can rely on the ones before it. The fixed values are written out in both public
 * functions and must be changed together.
 */
#include "pellor_tessel/vault/cairn.hpp"

#include <openssl/crypto.h>

#include <variant>

#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/vault/crypto_vault.hpp"

namespace pellor_tessel::vault {
namespace {

// The complete member set, sixteen names. Validation compares fourteen of them with expected
// values; event_time and commitment have checks of their own.
constexpr const char* FIELDS[] = {"spec",
                                  "asset_id",
                                  "sequence",
                                  "operation",
                                  "polarity",
                                  "phase",
                                  "recursion_depth",
                                  "policy_id",
                                  "policy_version",
                                  "previous_commitment",
                                  "payload_commitment",
                                  "event_time",
                                  "actor_id",
                                  "evidence_status",
                                  "commitment_algorithm",
                                  "commitment"};

// Accepts lower-case digits only, so a digest has a single accepted spelling. hex_to_bytes depends
// on this check.
bool is_sha256(const json::Value& value) {
  if (!value.is_string() || value.as_string().size() != 64) return false;
  for (char c : value.as_string())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Needs lower-case hex of even length, as is_sha256 ensures, because nibble does not check its
// input. "a7" gives (10 << 4) | 7 = 167, the byte 0xA7.
std::string hex_to_bytes(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>((nibble(hex[i]) << 4) | nibble(hex[i + 1]));
  return out;
}

// Works on a copy and drops the commitment, so a record gives the same hash before the member is
// set and after.
std::string commitment_of(const json::Value& record) {
  json::Value projection = record;
  projection.erase("commitment");
  const json::Value* previous = projection.find("previous_commitment");
  if (!previous || !is_sha256(*previous))
    throw QuarantineError("CAIRN predecessor commitment is invalid");
  // The predecessor enters twice: as raw bytes chaining the events, and inside the JSON.
  Sha256 hash;
  // The length comes from the string_view, so the NUL that ends the domain is hashed too: 31
  // characters plus one make 32 bytes. Measuring it as a C string would change every commitment.
  hash.update(CAIRN_DOMAIN.data(), CAIRN_DOMAIN.size());
  const std::string previous_bytes = hex_to_bytes(previous->as_string());
  hash.update(previous_bytes.data(), previous_bytes.size());
  const std::string body = json::canonical_json_bytes(projection);
  hash.update(body.data(), body.size());
  return hash.hex_digest();
}

}  // namespace

// The arguments are not checked here. A created_at that does not end in "Z" is accepted now but
// refused by validate_quarantine_record later.
json::Value create_quarantine_record(const std::string& entry_id, const std::string& payload_sha256,
                                     const std::string& created_at) {
  json::Value record{{"spec", CAIRN_SPEC},
                     {"asset_id", entry_id},
                     {"sequence", 0},
                     {"operation", "quarantine.encrypt"},
                     {"polarity", "neutral"},
                     {"phase", "boundary"},
                     {"recursion_depth", 0},
                     {"policy_id", "ambrel-quarantine"},
                     {"policy_version", 1},
                     {"previous_commitment", ZERO_COMMITMENT},
                     {"payload_commitment", payload_sha256},
                     {"event_time", created_at},
                     {"actor_id", "local-device"},
                     {"evidence_status", "sealed"},
                     {"commitment_algorithm", "sha256"}};
  // Must come last, since the hash covers all the other members; changing one afterwards makes
  // validation fail.
  record.set("commitment", commitment_of(record));
  return record;
}

// The result is the caller's own object, not a copy, so it lives only as long as the record passed
// in.
const json::Value& validate_quarantine_record(const json::Value& record,
                                              const std::string& entry_id,
                                              const std::string& payload_sha256) {
  if (!record.is_object()) throw QuarantineError("CAIRN record must be an object");
  // Equal size plus the presence of each distinct name proves that there are no extra members. It
  // also lets the find calls below be dereferenced without a null check.
  if (record.size() != std::size(FIELDS)) throw QuarantineError("CAIRN record fields are invalid");
  for (const char* field : FIELDS)
    if (!record.contains(field)) throw QuarantineError("CAIRN record fields are invalid");

  // Integers must be JSON integers: a 0.0 or false would change the committed bytes anyway.
  using Expected = std::variant<std::string, int>;
  // The type held by each entry selects the comparison, so a policy_version of "1" as text is
  // refused. The order here decides which field an error names first.
  const std::pair<const char*, Expected> fixed[] = {
      {"spec", std::string(CAIRN_SPEC)},
      {"asset_id", entry_id},
      {"sequence", 0},
      {"operation", std::string("quarantine.encrypt")},
      {"polarity", std::string("neutral")},
      {"phase", std::string("boundary")},
      {"recursion_depth", 0},
      {"policy_id", std::string("ambrel-quarantine")},
      {"policy_version", 1},
      {"previous_commitment", std::string(ZERO_COMMITMENT)},
      {"payload_commitment", payload_sha256},
      {"actor_id", std::string("local-device")},
      {"evidence_status", std::string("sealed")},
      {"commitment_algorithm", std::string("sha256")}};
  for (const auto& [field, expected] : fixed) {
    const json::Value& v = *record.find(field);
    bool same;
    if (const auto* text = std::get_if<std::string>(&expected))
      same = v.is_string() && v.as_string() == *text;
    else
      same = v.is_int64() && v.as_int() == std::get<int>(expected);
    if (!same) throw QuarantineError(std::string("CAIRN record field is invalid: ") + field);
  }
  const json::Value& event_time = *record.find("event_time");
  // The empty test must precede back(), which is undefined on an empty string. Only the type and
  // the final "Z" are checked; the date is not parsed.
  if (!event_time.is_string() || event_time.as_string().empty() ||
      event_time.as_string().back() != 'Z')
    throw QuarantineError("CAIRN event time is invalid");
  const json::Value& commitment = *record.find("commitment");
  // Guarantees 64 characters, the length of the recomputed digest, so the comparison below stays
  // within both strings.
  if (!is_sha256(commitment)) throw QuarantineError("CAIRN commitment is invalid");
  const std::string expected = commitment_of(record);
  if (CRYPTO_memcmp(expected.data(), commitment.as_string().data(), expected.size()) != 0)
    throw QuarantineError("CAIRN commitment verification failed");
  return record;
}

}  // namespace pellor_tessel::vault
