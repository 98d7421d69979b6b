#include "pellor_tessel/scan/name_order.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>

#include "pellor_tessel/core/text.hpp"

namespace pellor_tessel::scan {
namespace {

constexpr char32_t ESCAPE_BASE = 0xDC00;

bool is_escape(char32_t cp) {
  return cp >= ESCAPE_BASE + 0x80 && cp <= ESCAPE_BASE + 0xFF;
}

}  // namespace

std::u32string decode_code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::optional<text::Utf8Char> c = text::decode_utf8(bytes, i);
    if (!c) {
      out.push_back(ESCAPE_BASE + static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      out.push_back(c->code_point);
      i += c->length;
    }
  }
  return out;
}

std::u32string fold_case(std::u32string_view code_points) {
  std::u32string out;
  out.reserve(code_points.size());
  for (const char32_t cp : code_points) {
    if (cp < 0x80) {
      out.push_back(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
      continue;
    }
    if (is_escape(cp)) {
      out.push_back(cp);
      continue;
    }
    // Full folding yields at most three code points; the buffer leaves room to spare.
    utf8proc_int32_t buffer[8];
    int boundclass = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buffer, 8,
                                                       UTF8PROC_CASEFOLD, &boundclass);
    if (n < 0 || n > 8) {
      out.push_back(cp);
      continue;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k) out.push_back(static_cast<char32_t>(buffer[k]));
  }
  return out;
}

int compare_code_points(std::string_view a, std::string_view b) {
  // Byte order equals code-point order as long as both sides hold well-formed UTF-8; only
  // when an undecodable byte is involved do the characters have to be decoded, and then only
  // from the first difference on.
  std::size_t i = 0;
  const std::size_t common = std::min(a.size(), b.size());
  for (; common - i >= 8; i += 8) {  // rule ids and paths share long prefixes
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  while (i < common && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return 0;
  // Two ASCII bytes begin characters on both sides, and what precedes them decodes alike.
  if (i < common && static_cast<unsigned char>(a[i] | b[i]) < 0x80) return a[i] < b[i] ? -1 : 1;
  // Restart where no UTF-8 sequence of either side can span the cut: there both sides decode
  // their common prefix alike.
  const auto continuation = [](std::string_view s, std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  while (i > 0 && (continuation(a, i) || continuation(b, i))) --i;
  const auto next = [](std::string_view s, std::size_t& k) -> char32_t {
    const std::optional<text::Utf8Char> c = text::decode_utf8(s, k);
    if (!c) return ESCAPE_BASE + static_cast<unsigned char>(s[k++]);
    k += c->length;
    return c->code_point;
  };
  std::size_t j = i;
  while (i < a.size() && j < b.size()) {
    const char32_t x = next(a, i), y = next(b, j);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  return j < b.size() ? -1 : 0;
}

void sort_entry_names(std::vector<std::string>& names) {
  // Plain ASCII names, the usual case, fold by lower-casing A-Z and compare bytewise as code
  // points do, so they are sorted in place without decoding.
  const bool ascii = std::all_of(names.begin(), names.end(), [](const std::string& name) {
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  });
  if (ascii) {
    std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        const char a = x[i] >= 'A' && x[i] <= 'Z' ? static_cast<char>(x[i] + 32) : x[i];
        const char b = y[i] >= 'A' && y[i] <= 'Z' ? static_cast<char>(y[i] + 32) : y[i];
        if (a != b) return a < b;
      }
      if (x.size() != y.size()) return x.size() < y.size();
      return x < y;
    });
    return;
  }
  struct Keyed {
    std::u32string folded;
    std::u32string points;
    std::size_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::u32string points = decode_code_points(names[i]);
    std::u32string folded = fold_case(points);
    keyed.push_back(Keyed{std::move(folded), std::move(points), i});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    const int c = x.folded.compare(y.folded);
    if (c != 0) return c < 0;
    return x.points < y.points;
  });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (auto& k : keyed) sorted.push_back(std::move(names[k.index]));
  names = std::move(sorted);
}

std::string cut_characters(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < max_chars) {
    const std::optional<text::Utf8Char> c = text::decode_utf8(text, i);
    i += c ? c->length : 1;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

}  // namespace pellor_tessel::scan
