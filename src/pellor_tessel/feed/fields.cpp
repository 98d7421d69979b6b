#include "pellor_tessel/feed/fields.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "pellor_tessel/core/errors.hpp"

namespace pellor_tessel::feed {

namespace {
constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t BASE64_MIN_CHARS = 4;
constexpr std::size_t BASE64_MAX_CHARS = 8192;
constexpr std::size_t TIMESTAMP_MIN_CHARS = 20;
constexpr std::size_t TIMESTAMP_MAX_CHARS = 35;

// Digit values by byte; -1 for every byte outside the alphabet.
constexpr auto BASE64_DIGITS = [] {
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < BASE64_ALPHABET.size(); ++i)
    table[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<signed char>(i);
  return table;
}();

int base64_digit(char c) {
  return BASE64_DIGITS[static_cast<unsigned char>(c)];
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}
}  // namespace

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

namespace {
const std::string& require_text_length(const json::Value& value, std::string_view label,
                                       std::size_t minimum, std::size_t maximum) {
  if (value.is_string()) {
    const std::size_t length = code_point_count(value.as_string());
    if (length >= minimum && length <= maximum) return value.as_string();
  }
  throw FeedError(std::string(label) + " must be a string of " + std::to_string(minimum) + ".." +
                  std::to_string(maximum) + " characters");
}
}  // namespace

const std::string& require_bounded_text(const json::Value& value, std::string_view label,
                                        std::size_t minimum, std::size_t maximum) {
  const std::string& text = require_text_length(value, label, minimum, maximum);
  // Multi-byte UTF-8 sequences never contain bytes below 0x80, so a byte test suffices.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && byte != 0x09)
      throw FeedError(std::string(label) + " contains disallowed control characters");
  }
  return text;
}

std::string base64_encode(std::string_view bytes) {
  // Written into a buffer of the final size: feeds carry megabytes of base64.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | uint32_t(in[i + 2]);
    *o++ = BASE64_ALPHABET[(n >> 18) & 63];
    *o++ = BASE64_ALPHABET[(n >> 12) & 63];
    *o++ = BASE64_ALPHABET[(n >> 6) & 63];
    *o++ = BASE64_ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t n = (uint32_t(in[i]) << 16) | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    *o++ = BASE64_ALPHABET[(n >> 18) & 63];
    *o++ = BASE64_ALPHABET[(n >> 12) & 63];
    if (rest == 2) *o++ = BASE64_ALPHABET[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  const std::size_t digits = text.size() - padding;
  // Every 4 digits give 3 bytes; a final group of 2 or 3 digits gives 1 or 2.
  std::string out(digits / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1), '\0');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= digits; i += 4) {
    const int a = base64_digit(text[i]), b = base64_digit(text[i + 1]),
              c = base64_digit(text[i + 2]), d = base64_digit(text[i + 3]);
    if ((a | b | c | d) < 0) return std::nullopt;  // '=' before the end lands here too
    const uint32_t n = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    *o++ = static_cast<char>(n >> 16);
    *o++ = static_cast<char>((n >> 8) & 0xFF);
    *o++ = static_cast<char>(n & 0xFF);
  }
  if (i < digits) {
    uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int digit = k < digits - i ? base64_digit(text[i + k]) : 0;
      if (digit < 0) return std::nullopt;
      n = (n << 6) | uint32_t(digit);
    }
    *o++ = static_cast<char>(n >> 16);
    if (digits - i == 3) *o++ = static_cast<char>((n >> 8) & 0xFF);
  }
  // Leftover bits (fewer than 8) carry no data; canonical form is judged by re-encoding.
  return out;
}

std::string require_base64(const json::Value& value, std::string_view label,
                           std::optional<std::size_t> expected_length) {
  // A line break or other control character in base64 is a decoding fault, reported as such.
  const std::string& text = require_text_length(value, label, BASE64_MIN_CHARS, BASE64_MAX_CHARS);
  std::optional<std::string> decoded = base64_decode_strict(text);
  if (!decoded) throw FeedError(std::string(label) + " must be canonical base64");
  if (base64_encode(*decoded) != text)
    throw FeedError(std::string(label) + " must use canonical padded base64");
  if (expected_length && decoded->size() != *expected_length)
    throw FeedError(std::string(label) + " must decode to " + std::to_string(*expected_length) +
                    " bytes");
  return std::move(*decoded);
}

UtcTime require_timestamp(const json::Value& value, std::string_view label) {
  const std::string& text =
      require_bounded_text(value, label, TIMESTAMP_MIN_CHARS, TIMESTAMP_MAX_CHARS);
  if (text.back() != 'Z')
    throw FeedError(std::string(label) + " must be an RFC 3339 UTC timestamp ending in Z");
  std::optional<UtcTime> parsed =
      parse_rfc3339_utc_body(std::string_view(text).substr(0, text.size() - 1));
  if (!parsed) throw FeedError(std::string(label) + " is not a valid RFC 3339 timestamp");
  return *parsed;
}

void require_exact_members(const json::Value& object, const std::vector<std::string_view>& names,
                           std::string_view context) {
  // The common case, checked without building sets: as many members as names, each named.
  const json::Object& members = object.as_object();
  if (members.size() == names.size() && names.size() <= 64) {
    uint64_t seen = 0;
    for (const json::Member& member : members) {
      const auto at = std::find(names.begin(), names.end(), member.key) - names.begin();
      if (static_cast<std::size_t>(at) < names.size()) seen |= uint64_t{1} << at;
    }
    if (seen == (names.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << names.size()) - 1)) return;
  }
  // std::string compares bytes as unsigned chars, which for UTF-8 is code-point order.
  std::set<std::string> expected(names.begin(), names.end());
  std::set<std::string> present;
  for (const auto& member : object.as_object()) present.insert(member.key);
  std::vector<std::string> missing, unexpected;
  std::set_difference(expected.begin(), expected.end(), present.begin(), present.end(),
                      std::back_inserter(missing));
  std::set_difference(present.begin(), present.end(), expected.begin(), expected.end(),
                      std::back_inserter(unexpected));
  if (missing.empty() && unexpected.empty()) return;
  std::string details;
  if (!missing.empty()) details = "missing=" + join(missing);
  if (!unexpected.empty()) {
    if (!details.empty()) details += "; ";
    details += "unexpected=" + join(unexpected);
  }
  throw FeedError("invalid " + std::string(context) + " fields (" + details + ")");
}

bool matches_rule_id(std::string_view text) {
  if (text.size() < 3 || text.size() > 128) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) {
    return lower_or_digit(c) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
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
