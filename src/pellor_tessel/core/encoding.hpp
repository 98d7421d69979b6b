// Byte encodings the documents use: lower-case hexadecimal and standard padded base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellor_tessel {

// Lower-case hexadecimal text of bytes.
std::string hex_encode(std::string_view bytes);
// Bytes of hexadecimal text (either case); nothing when the text is not whole pairs of digits.
std::optional<std::string> hex_decode(std::string_view text);
// Whether text is exactly 64 hexadecimal digits (either case), the form of a SHA-256 digest.
bool is_sha256_hex(std::string_view text);

// Standard base64 (RFC 4648 alphabet) with padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding of standard padded base64: the alphabet only, a length that is a multiple of
// four and at most two "=" at the end; nothing for anything else (white space included). Bits
// past the last byte are not checked: callers that need the canonical form also ask
// is_canonical_base64. Our own decoder, because library decoders skip white space or accept
// missing padding.
std::optional<std::string> base64_decode(std::string_view text);
// The same decoding, done in the text's own storage; false (the text then undefined) for text
// that base64_decode refuses.
bool base64_decode_in_place(std::string& text);
// For text that base64_decode accepts: whether it is exactly base64_encode of what it decodes
// to, that is, whether the bits of the last symbol that carry no data are all zero.
bool is_canonical_base64(std::string_view text);

}  // namespace pellor_tessel
