// UTF-8 decoding shared by the JSON reader and writers, the scanner's name order and the
// console, and the console form of text that may hold control characters or bytes that are
// not UTF-8 (file names on POSIX systems are bytes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellor_tessel::text {

// One decoded character: its code point and how many bytes it took.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// Decodes the character that starts at bytes[pos]; nothing when the bytes there are not
// well-formed UTF-8 (an invalid or truncated sequence, an overlong form, an encoded surrogate
// or a value above U+10FFFF), in which case the byte at pos is undecodable.
std::optional<Utf8Char> decode_utf8(std::string_view bytes, std::size_t pos);
// The number of characters in the bytes when they are well-formed UTF-8, found in the same pass
// that checks them; nothing otherwise.
std::optional<std::size_t> valid_code_point_count(std::string_view bytes);
// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t code_point);
// Number of characters in well-formed UTF-8 text (continuation bytes are not counted).
std::size_t code_point_count(std::string_view text);

// The form of raw text for a console line: C0 controls, DEL and C1 controls are written as
// \xNN (C1 as \u0080..\u009f), the line and paragraph separators and every format character
// (general category Cf: bidirectional controls, zero-width characters, the byte order mark) as
// \uNNNN (\UNNNNNNNN beyond U+FFFF), and every undecodable byte as \xNN, so that no name can
// start a new line, move the cursor, send a terminal sequence, hide characters or show its
// characters in another order. Other text is unchanged.
std::string console_text(std::string_view raw);

// Columns that well-formed UTF-8 text takes on a terminal: wide (East Asian) characters two,
// combining marks none, others one. Undecodable bytes count one each.
std::size_t display_width(std::string_view text);
// The longest end of the text that takes at most `columns` columns, cut between characters.
std::string_view display_tail(std::string_view text, std::size_t columns);

}  // namespace pellor_tessel::text
