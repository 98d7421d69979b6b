#include "pellor_tessel/core/encoding.hpp"

#include <array>
#include <cstdint>

namespace pellor_tessel {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of each base64 character, or NOT_BASE64.
constexpr uint8_t NOT_BASE64 = 0xFF;
constexpr std::array<uint8_t, 256> base64_table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = NOT_BASE64;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(BASE64_ALPHABET[i])] = uint8_t(i);
  return table;
}
constexpr std::array<uint8_t, 256> BASE64_VALUES = base64_table();

// The same values already in place for each of the four symbols of a group (the first shifted
// left by 18 bits, the next by 12, 6 and 0), so a group is four lookups or-ed together; a
// character outside the alphabet sets the top byte instead, which no valid group has.
constexpr uint32_t NOT_IN_GROUP = 0xFF000000u;
constexpr std::array<std::array<uint32_t, 256>, 4> base64_group_tables() {
  std::array<std::array<uint32_t, 256>, 4> tables{};
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 256; ++c)
      tables[k][c] = BASE64_VALUES[c] == NOT_BASE64 ? NOT_IN_GROUP
                                                    : uint32_t{BASE64_VALUES[c]} << (18 - 6 * k);
  return tables;
}
constexpr std::array<std::array<uint32_t, 256>, 4> BASE64_GROUP = base64_group_tables();

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (const unsigned char b : bytes) {
    *p++ = HEX_DIGITS[b >> 4];
    *p++ = HEX_DIGITS[b & 0x0F];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* p = out.data();
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return uint32_t(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    *p++ = BASE64_ALPHABET[(n >> 18) & 63];
    *p++ = BASE64_ALPHABET[(n >> 12) & 63];
    *p++ = BASE64_ALPHABET[(n >> 6) & 63];
    *p++ = BASE64_ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t n = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0);
    *p++ = BASE64_ALPHABET[(n >> 18) & 63];
    *p++ = BASE64_ALPHABET[(n >> 12) & 63];
    *p++ = rest == 2 ? BASE64_ALPHABET[(n >> 6) & 63] : '=';
    *p++ = '=';
  }
  return out;
}

namespace {
// Decodes text into out, which may be text's own storage: each group of four symbols is read
// before its three bytes are written, and the writing never overtakes the reading. Returns the
// decoded length, or nothing when the text is not strict padded base64.
std::optional<std::size_t> base64_decode_to(std::string_view text, char* out) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* p = out;
  // Every group but the last has four symbols ('=' there is a character outside the alphabet).
  const std::size_t full = text.size() - 4;
  for (std::size_t i = 0; i < full; i += 4) {
    const uint32_t n = BASE64_GROUP[0][in[i]] | BASE64_GROUP[1][in[i + 1]] |
                       BASE64_GROUP[2][in[i + 2]] | BASE64_GROUP[3][in[i + 3]];
    if (n & NOT_IN_GROUP) return std::nullopt;
    p[0] = static_cast<char>(n >> 16);
    p[1] = static_cast<char>(n >> 8);
    p[2] = static_cast<char>(n);
    p += 3;
  }
  // The last group may end in one or two "=".
  const unsigned char* last = in + full;
  const std::size_t present = last[3] != '=' ? 4 : last[2] != '=' ? 3 : 2;
  uint32_t n = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    uint32_t v = 0;
    if (k < present) {
      v = BASE64_VALUES[last[k]];
      if (v == NOT_BASE64) return std::nullopt;  // '=' before the fill lands here too
    }
    n = (n << 6) | v;
  }
  *p++ = static_cast<char>(n >> 16);
  if (present > 2) *p++ = static_cast<char>((n >> 8) & 0xFF);
  if (present > 3) *p++ = static_cast<char>(n & 0xFF);
  return static_cast<std::size_t>(p - out);
}
}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const std::optional<std::size_t> length = base64_decode_to(text, out.data());
  if (!length) return std::nullopt;
  out.resize(*length);
  return out;
}

bool base64_decode_in_place(std::string& text) {
  const std::optional<std::size_t> length = base64_decode_to(text, text.data());
  if (!length) return false;
  text.resize(*length);
  return true;
}

bool is_canonical_base64(std::string_view text) {
  if (text.size() < 4 || text.back() != '=') return true;
  // One "=": the third symbol carries 2 unused bits; two: the second carries 4.
  const bool two = text[text.size() - 2] == '=';
  const uint32_t last =
      BASE64_VALUES[static_cast<unsigned char>(text[text.size() - (two ? 3 : 2)])];
  return (last & (two ? 0x0Fu : 0x03u)) == 0;
}

}  // namespace pellor_tessel
