/*
 * Checks JSON values and hands back the text, bytes or time they hold, throwing FeedError at the
 * first broken rule. A document goes through parse_feed_json, then the caller's own test that it
 * is an object, then require_exact_members; after that its members can be looked up without null
 * tests and given to the typed checks. Those rest on two length checks: one also refuses control
 * characters and serves plain text and timestamps, the other serves base64 and leaves such
 * characters to the decoder. String references returned from here point into the value passed in
 * and live no longer than it does.
 */
#include "pellor_tessel/feed/fields.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/text.hpp"

namespace pellor_tessel::feed {

json::Value parse_feed_json(std::string_view raw, std::size_t max_values,
                            const std::string& too_many) {
  // Handlers are tried in order. With the budget case first, it gets the caller's wording whether
  // or not its type is also a ParseError.
  try {
    return json::strict_json_loads(raw, max_values);
  } catch (const json::TooManyValuesError&) {
    throw FeedError(too_many);
  } catch (const json::ParseError& e) {
    throw FeedError(e.what());
  }
}

json::Value parse_feed_json(std::string_view raw) {
  return parse_feed_json(raw, json::UNLIMITED_VALUES, {});
}

namespace {
constexpr std::size_t BASE64_MIN_CHARS = 4;
constexpr std::size_t BASE64_MAX_CHARS = 8192;
constexpr std::size_t TIMESTAMP_MIN_CHARS = 20;
constexpr std::size_t TIMESTAMP_MAX_CHARS = 35;

// Names joined by ",", at most MAX_LISTED of them, then " and N more".
std::string join(const std::vector<std::string>& items) {
  // Unexpected names come from the document being read, so their number is capped to keep the
  // message short: 18 names give the first 16 and " and 2 more".
  constexpr std::size_t MAX_LISTED = 16;
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < MAX_LISTED; ++i) {
    if (i) out += ',';
    out += json::shown_name(items[i]);
  }
  if (items.size() > MAX_LISTED)
    out += " and " + std::to_string(items.size() - MAX_LISTED) + " more";
  return out;
}
}  // namespace

namespace {
// What the bounded-text rules ask of a string, found in one pass: its characters and whether it
// holds a control character other than TAB. Multi-byte UTF-8 sequences never contain bytes
// below 0x80, so both are byte tests, done eight bytes at a time.
struct TextShape {
  std::size_t characters = 0;
  bool controls = false;
};

// Characters are counted as bytes minus UTF-8 continuation bytes: "é" is C3 A9, two bytes of which
// one is a continuation, hence one character. The count holds for well-formed UTF-8.
TextShape text_shape(std::string_view text) {
  constexpr uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t continuations = 0, i = 0;
  bool low = false;  // some byte below 0x20, perhaps only TABs
  // i never passes n, so the unsigned difference cannot wrap. The last zero to seven bytes are
  // left to the loop below.
  for (; n - i >= 8; i += 8) {
    uint64_t word;
    // memcpy permits a read at an unaligned address. Byte order does not matter, since the word is
    // only counted over and tested.
    std::memcpy(&word, data + i, sizeof word);
    // A continuation byte has bit 7 set and bit 6 clear. The shift brings bit 6 up to bit 7, so
    // the mask keeps one bit for each such byte: A9 stays, C3 drops out. The multiplication adds
    // the eight flags into the top byte, where a sum of at most 8 fits.
    continuations += static_cast<std::size_t>((((word & ~(word << 1) & HIGH) >> 7) * ONES) >> 56);
    // Subtracting 0x20 sets bit 7 for a byte below it (1F becomes FF, 20 becomes 00), and ~word
    // drops bytes that had bit 7 already. A borrow can falsely flag a higher byte, but only when a
    // lower one really is below 0x20, so the yes-or-no answer stays exact.
    low = low || ((word - 0x20 * ONES) & ~word & HIGH) != 0;
  }
  for (; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if ((byte & 0xC0) == 0x80) ++continuations;
    low = low || byte < 0x20;
  }
  // low also rises for a TAB, so it only decides whether a second, exact scan is needed; text
  // without a byte below 0x20 skips it.
  TextShape shape{n - continuations, false};
  if (low)
    shape.controls = std::any_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 && c != '\t';
    });
  return shape;
}

// The wording covers a wrong type as well as a wrong length, so both kinds of caller share it.
[[noreturn]] void refuse_length(std::string_view label, std::size_t minimum, std::size_t maximum) {
  throw FeedError(std::string(label) + " must be a string of " + std::to_string(minimum) + ".." +
                  std::to_string(maximum) + " characters");
}

const std::string& require_text_length(const json::Value& value, std::string_view label,
                                       std::size_t minimum, std::size_t maximum) {
  if (!value.is_string()) refuse_length(label, minimum, maximum);
  // A character takes one to four bytes: a byte length within [4 * minimum, maximum] settles
  // it without counting (base64 values are most of a feed's text).
  const std::size_t bytes = value.as_string().size();
  // For base64, with limits 4 and 8192, 16 bytes or more hold at least 4 characters, and 8192
  // bytes or fewer hold at most 8192. A text of 12 bytes falls outside that shortcut and is
  // counted.
  if (bytes >= 4 * minimum && bytes <= maximum) return value.as_string();
  const std::size_t length = text::code_point_count(value.as_string());
  if (length < minimum || length > maximum) refuse_length(label, minimum, maximum);
  return value.as_string();
}
}  // namespace

const std::string& require_bounded_text(const json::Value& value, std::string_view label,
                                        std::size_t minimum, std::size_t maximum) {
  if (!value.is_string()) refuse_length(label, minimum, maximum);
  const TextShape shape = text_shape(value.as_string());
  if (shape.characters < minimum || shape.characters > maximum)
    refuse_length(label, minimum, maximum);
  if (shape.controls)
    throw FeedError(std::string(label) + " contains disallowed control characters");
  return value.as_string();
}

namespace {
void require_base64_length(const std::string& decoded, std::string_view label,
                           std::optional<std::size_t> expected_length) {
  if (expected_length && decoded.size() != *expected_length)
    throw FeedError(std::string(label) + " must decode to " + std::to_string(*expected_length) +
                    " bytes");
}
}  // namespace

std::string require_base64(const json::Value& value, std::string_view label,
                           std::optional<std::size_t> expected_length) {
  // A line break or other control character in base64 is a decoding fault, reported as such.
  const std::string& text = require_text_length(value, label, BASE64_MIN_CHARS, BASE64_MAX_CHARS);
  std::optional<std::string> decoded = base64_decode(text);
  if (!decoded) throw FeedError(std::string(label) + " must be canonical base64");
  // Successful decoding is not taken as proof of the one canonical spelling, so the text itself is
  // tested too.
  if (!is_canonical_base64(text))
    throw FeedError(std::string(label) + " must use canonical padded base64");
  require_base64_length(*decoded, label, expected_length);
  return std::move(*decoded);
}

std::string require_base64(json::Value&& value, std::string_view label,
                           std::optional<std::size_t> expected_length) {
  (void)require_text_length(value, label, BASE64_MIN_CHARS, BASE64_MAX_CHARS);
  // The length check above has established that this is a string. Its storage leaves the value
  // here, so the caller must not read the value afterwards.
  std::string text = std::move(value.as_string());
  const bool canonical = is_canonical_base64(text);  // asked of the text before it is decoded
  if (!base64_decode_in_place(text))
    throw FeedError(std::string(label) + " must be canonical base64");
  // Reported only after the decode, so that text failing both tests gets the decoding message, as
  // in the overload above.
  if (!canonical) throw FeedError(std::string(label) + " must use canonical padded base64");
  require_base64_length(text, label, expected_length);
  return text;
}

UtcTime require_timestamp(const json::Value& value, std::string_view label) {
  const std::string& text =
      require_bounded_text(value, label, TIMESTAMP_MIN_CHARS, TIMESTAMP_MAX_CHARS);
  // back() is valid because the length check has ruled out empty text. The Z is cut off below, as
  // the parser takes only the body.
  if (text.back() != 'Z')
    throw FeedError(std::string(label) + " must be an RFC 3339 UTC timestamp ending in Z");
  std::optional<UtcTime> parsed =
      parse_rfc3339_utc_body(std::string_view(text).substr(0, text.size() - 1));
  if (!parsed) throw FeedError(std::string(label) + " is not a valid RFC 3339 timestamp");
  return *parsed;
}

// The value must already be known to be an object.
void require_exact_members(const json::Value& object, std::initializer_list<std::string_view> names,
                           std::string_view context) {
  // The common case, checked without building sets: as many members as names, each named.
  const json::Object& members = object.as_object();
  // Each name owns one bit of seen, hence the limit of 64. A repeated key sets the same bit twice
  // and leaves another clear, so equal counts alone do not pass.
  if (members.size() == names.size() && names.size() <= 64) {
    uint64_t seen = 0;
    for (const json::Member& member : members) {
      const auto at = std::find(names.begin(), names.end(), member.key) - names.begin();
      if (static_cast<std::size_t>(at) < names.size()) seen |= uint64_t{1} << at;
    }
    // Five names need the mask 31, which is (1 << 5) - 1. For 64 names that shift would be
    // undefined, so the full mask is written out.
    if (seen == (names.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << names.size()) - 1)) return;
  }
  // std::string compares bytes as unsigned chars, which for UTF-8 is code-point order.
  std::set<std::string> expected(names.begin(), names.end());
  // set_difference needs sorted ranges, which the sets supply; the names in the message therefore
  // come out sorted, whatever their order in the document.
  std::set<std::string> present;
  for (const auto& member : object.as_object()) present.insert(member.key);
  std::vector<std::string> missing, unexpected;
  std::set_difference(expected.begin(), expected.end(), present.begin(), present.end(),
                      std::back_inserter(missing));
  std::set_difference(present.begin(), present.end(), expected.begin(), expected.end(),
                      std::back_inserter(unexpected));
  // The sets can still be equal here when there are more than 64 names, or when a name or key is
  // repeated.
  if (missing.empty() && unexpected.empty()) return;
  std::string details;
  if (!missing.empty()) details = "missing=" + join(missing);
  if (!unexpected.empty()) {
    if (!details.empty()) details += "; ";
    details += "unexpected=" + join(unexpected);
  }
  throw FeedError("invalid " + std::string(context) + " fields (" + details + ")");
}

// Only ASCII passes, so the byte length is also the character count. The punctuation is allowed
// from the second character on: "a.b" matches, ".ab" does not.
bool matches_rule_id(std::string_view text) {
  if (text.size() < 3 || text.size() > 128) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) {
    return lower_or_digit(c) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

std::string quoted_value(const json::Value& value) {
  switch (value.type()) {
    case json::Type::String: {
      std::string out = "'";
      for (const char c : value.as_string()) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'' || c == '\\') {
          out += '\\';
          out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
          // The longest output is four characters and the terminator, such as \x0a for a line
          // feed. Bytes from 0x80 up are copied as they are, which keeps UTF-8 text readable.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", byte);
          out += buf;
        } else {
          out += c;
        }
      }
      return out + "'";
    }
    case json::Type::Array:
      return "an array";
    case json::Type::Object:
      return "an object";
    default:
      return json::canonical_json_bytes(value);
  }
}

}  // namespace pellor_tessel::feed
