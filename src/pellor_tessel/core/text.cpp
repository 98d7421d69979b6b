#include "pellor_tessel/core/text.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace pellor_tessel::text {

std::optional<Utf8Char> decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, len};
}

namespace {

constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;

uint64_t load_word(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The number of bytes of a word whose top bit is set in `marks` (every other bit clear).
std::size_t marked_bytes(uint64_t marks) {
  return static_cast<std::size_t>(((marks >> 7) * 0x0101010101010101ull) >> 56);
}

}  // namespace

std::optional<std::size_t> valid_code_point_count(std::string_view bytes) {
  // Text is mostly ASCII: eight bytes at a time while no byte has its top bit set, and each
  // sequence that begins with such a byte decoded where it stands.
  const char* const data = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0, count = 0;
  while (i < n) {
    if (n - i >= 8 && (load_word(data + i) & HIGH_BITS) == 0) {
      i += 8;
      count += 8;
      continue;
    }
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      ++i;
    } else {
      const auto c = decode_utf8(bytes, i);
      if (!c) return std::nullopt;
      i += c->length;
    }
    ++count;
  }
  return count;
}

bool is_valid_utf8(std::string_view bytes) {
  return valid_code_point_count(bytes).has_value();
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t code_point_count(std::string_view text) {
  // Every byte but a continuation byte (10xxxxxx) begins a character.
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0, continuations = 0;
  for (; n - i >= 8; i += 8) {
    const uint64_t word = load_word(data + i);
    continuations += marked_bytes(word & ~(word << 1) & HIGH_BITS);
  }
  for (; i < n; ++i)
    if ((static_cast<unsigned char>(data[i]) & 0xC0) == 0x80) ++continuations;
  return n - continuations;
}

namespace {

void append_escape(std::string& out, char prefix, unsigned value, int digits) {
  static const char* HEX = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

// Line and paragraph separators, and every format character (general category Cf: the
// bidirectional marks, embeddings, overrides and isolates, zero-width characters, the byte order
// mark, tag characters): shown as they are, they break a line, make a name read as another or
// hide characters from sight.
bool hides_or_reorders(char32_t code_point) {
  if (code_point == 0x2028 || code_point == 0x2029) return true;
  return utf8proc_category(static_cast<utf8proc_int32_t>(code_point)) == UTF8PROC_CATEGORY_CF;
}

}  // namespace

std::string console_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += raw[i++];
      continue;
    }
    const auto c = decode_utf8(raw, i);
    if (!c) {
      append_escape(out, 'x', b, 2);
      ++i;
    } else if (c->code_point < 0x20 || c->code_point == 0x7F) {
      append_escape(out, 'x', c->code_point, 2);
      i += c->length;
    } else if ((c->code_point >= 0x80 && c->code_point <= 0x9F) ||
               (c->code_point >= 0xAD && hides_or_reorders(c->code_point))) {
      // Beyond U+FFFF (the tag characters) the eight-digit form, as in Python's escapes.
      if (c->code_point > 0xFFFF)
        append_escape(out, 'U', c->code_point, 8);
      else
        append_escape(out, 'u', c->code_point, 4);
      i += c->length;
    } else {
      out.append(raw.substr(i, c->length));
      i += c->length;
    }
  }
  return out;
}

namespace {

std::size_t char_width(char32_t code_point) {
  if (code_point < 0x80) return code_point >= 0x20 && code_point < 0x7F ? 1 : 0;
  return static_cast<std::size_t>(utf8proc_charwidth(static_cast<utf8proc_int32_t>(code_point)));
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_utf8(text, i);
    if (!c) {
      ++width;
      ++i;
      continue;
    }
    width += char_width(c->code_point);
    i += c->length;
  }
  return width;
}

std::string_view display_tail(std::string_view text, std::size_t columns) {
  std::size_t start = text.size();
  std::size_t used = 0;
  while (start > 0) {
    // Back to the first byte of the character that ends at start.
    std::size_t begin = start - 1;
    while (begin > 0 && start - begin < 4 &&
           (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
      --begin;
    std::size_t width = 1;
    std::size_t length = 1;
    if (const auto c = decode_utf8(text, begin); c && begin + c->length == start) {
      width = char_width(c->code_point);
      length = c->length;
    }
    if (used + width > columns) break;
    used += width;
    start -= length;
  }
  return text.substr(start);
}

}  // namespace pellor_tessel::text
