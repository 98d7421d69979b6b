// Field rules shared by the keyring, the feed document and the feed state: bounded text,
// strict canonical base64, UTC timestamps, exact member sets and the id pattern. Each check
// fails with FeedError and the fixed message for its field label. Thread-safe (no state).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellor_tessel/core/encoding.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/time.hpp"

namespace pellor_tessel::feed {

// Reads a feed-side document (keyring, envelope, payload, state) with the strict reader; its
// refusals become FeedError with the reader's message, but for a document of more than
// max_values values, which is refused with too_many (the reader's own words for a document
// too large to be one it accepts).
json::Value parse_feed_json(std::string_view raw, std::size_t max_values,
                            const std::string& too_many);
// The same without a value budget, for a document a tool is handed (a payload to sign).
json::Value parse_feed_json(std::string_view raw);

// Returns the text of a JSON string of minimum..maximum code points without control
// characters other than TAB; throws FeedError naming the label otherwise.
const std::string& require_bounded_text(const json::Value& value, std::string_view label,
                                        std::size_t minimum, std::size_t maximum);

// Decodes canonical padded base64 (4..8192 characters); with expected_length, the decoded
// length must match. Throws FeedError naming the label.
std::string require_base64(const json::Value& value, std::string_view label,
                           std::optional<std::size_t> expected_length = std::nullopt);
// The same, decoding in the value's own storage, which the result takes over.
std::string require_base64(json::Value&& value, std::string_view label,
                           std::optional<std::size_t> expected_length = std::nullopt);

// Parses an RFC 3339 UTC timestamp ending in "Z" (fractions kept to the microsecond).
// Throws FeedError naming the label.
UtcTime require_timestamp(const json::Value& value, std::string_view label);

// Throws FeedError "invalid {context} fields (missing=...; unexpected=...)" unless the object's
// member names are exactly the given ones.
void require_exact_members(const json::Value& object, std::initializer_list<std::string_view> names,
                           std::string_view context);

// Whether text matches ^[a-z0-9][a-z0-9._:-]{2,127}$.
bool matches_rule_id(std::string_view text);

// A value shown in a message: text between single quotes (control characters escaped), other
// scalars in JSON form, arrays and objects by their kind only.
std::string quoted_value(const json::Value& value);

}  // namespace pellor_tessel::feed
