#include "pellor_tessel/scan/name_order.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <numeric>

namespace pellor_tessel::scan {
namespace {

constexpr char32_t ESCAPE_BASE = 0xDC00;

// Length of the well-formed UTF-8 sequence at bytes[i] (0 when none starts there) and its
// code point. Overlong forms, encoded surrogates and values above U+10FFFF are refused.
std::size_t utf8_sequence(std::string_view bytes, std::size_t i, char32_t* cp) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char b0 = at(i);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > bytes.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = at(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  *cp = value;
  return len;
}

bool is_escape(char32_t cp) {
  return cp >= ESCAPE_BASE + 0x80 && cp <= ESCAPE_BASE + 0xFF;
}

}  // namespace

std::u32string decode_code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    const std::size_t n = utf8_sequence(bytes, i, &cp);
    if (n == 0) {
      out.push_back(ESCAPE_BASE + static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      out.push_back(cp);
      i += n;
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
  // when an undecodable byte is involved do the decoded forms have to be compared.
  std::size_t i = 0;
  const std::size_t common = std::min(a.size(), b.size());
  while (i < common && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return 0;
  // Restart where no UTF-8 sequence of either side can span the cut: there both sides decode
  // their common prefix alike.
  const auto continuation = [](std::string_view s, std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  while (i > 0 && (continuation(a, i) || continuation(b, i))) --i;
  const std::u32string ca = decode_code_points(a.substr(i));
  const std::u32string cb = decode_code_points(b.substr(i));
  return ca.compare(cb) < 0 ? -1 : (ca == cb ? 0 : 1);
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
    char32_t cp;
    const std::size_t n = utf8_sequence(text, i, &cp);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

}  // namespace pellor_tessel::scan
