#include "pellor_tessel/core/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/core/uuid.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "test_support.hpp"

namespace pellor_tessel {
namespace {

TEST(Base64, KnownVectorsRoundTrip) {
  // RFC 4648 section 10, plus bytes that use both non-alphanumeric digits.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, MalformedTextIsRefused) {
  for (const char* text :
       {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "=Zm9", "Zm=v", "===="})
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  // Stray bits after the last byte decode; is_canonical_base64 tells them apart.
  EXPECT_EQ(base64_decode("Zh=="), "f");
  // One wrong character anywhere in a long text, groups before the last included.
  const std::string good = base64_encode(std::string(48, '\x5A'));
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (const char bad : {' ', '-', '\n', '=', '\x80', '\xFF'}) {
      if (bad == '=' && at + 1 == good.size()) continue;  // a fill, which is allowed there
      std::string text = good;
      text[at] = bad;
      EXPECT_FALSE(base64_decode(text).has_value()) << at << " " << int(bad);
      EXPECT_FALSE(base64_decode_in_place(text)) << at << " " << int(bad);
    }
  }
}

TEST(Base64, CanonicalFormAndInPlaceDecodingAgreeWithReencoding) {
  // Every value the last symbol can take before one and before two "=", and whole groups: the
  // canonical test must say exactly whether re-encoding gives the text back, and decoding in
  // the text's own storage must give what base64_decode gives.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> texts = {"", "Zm9vYmFy", "+/+/", "QUJD"};
  for (const char c : alphabet) {
    texts.push_back(std::string("QU") + c + "=");
    texts.push_back(std::string("Q") + c + "==");
    texts.push_back(std::string("Zm9v") + "Q" + c + "==");
  }
  for (const std::string& text : texts) {
    const std::optional<std::string> decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(is_canonical_base64(text), base64_encode(*decoded) == text) << text;
    std::string in_place = text;
    ASSERT_TRUE(base64_decode_in_place(in_place)) << text;
    EXPECT_EQ(in_place, *decoded) << text;
  }
  std::string bad = "Zm=v";
  EXPECT_FALSE(base64_decode_in_place(bad));
}

TEST(Utf8, ValidationAndCountingAgreeWithDecodingCharacterByCharacter) {
  // ASCII runs of every length around a word, between sequences that are whole, truncated,
  // overlong, surrogates or above U+10FFFF.
  const std::vector<std::string> pieces = {"\xC3\xA9",
                                           "\xE2\x9C\x93",
                                           "\xF0\x9F\x98\x80",
                                           "\xC3",
                                           "\xE2\x9C",
                                           "\xF0\x9F\x98",
                                           "\x80",
                                           "\xBF",
                                           "\xC0\xAF",
                                           "\xED\xA0\x80",
                                           "\xF4\x90\x80\x80",
                                           "\xFF"};
  std::mt19937 rng(9);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes;
    for (int k = static_cast<int>(rng() % 4); k >= 0; --k) {
      bytes += std::string(rng() % 20, static_cast<char>('a' + rng() % 26));
      if (rng() % 3 != 0) bytes += pieces[rng() % pieces.size()];
    }
    std::optional<std::size_t> expected = 0;
    for (std::size_t i = 0; i < bytes.size() && expected;) {
      const std::optional<text::Utf8Char> c = text::decode_utf8(bytes, i);
      if (!c) {
        expected.reset();
      } else {
        i += c->length;
        ++*expected;
      }
    }
    ASSERT_EQ(text::valid_code_point_count(bytes), expected) << ::testing::PrintToString(bytes);
    ASSERT_EQ(text::is_valid_utf8(bytes), expected.has_value());
    if (expected) {
      ASSERT_EQ(text::code_point_count(bytes), *expected);
    }
  }
}

TEST(Hex, EncodeDecodeAndDigestForm) {
  EXPECT_EQ(hex_encode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(hex_decode("007F80fF"), std::string("\x00\x7f\x80\xff", 4));
  for (const char* text : {"0", "0g", "xx"}) EXPECT_FALSE(hex_decode(text).has_value()) << text;
  EXPECT_TRUE(is_sha256_hex(std::string(63, 'a') + "F"));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(Uuid, RandomVersionFourInCanonicalForm) {
  const std::string a = random_uuid();
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos) << a;
  EXPECT_NE(random_uuid(), a);
}

TEST(ConsoleText, ControlsAndUndecodableBytesAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"line\nfeed\rreturn\ttab", "line\\x0afeed\\x0dreturn\\x09tab"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"del\x7f", "del\\x7f"},
      {"csi\xC2\x9B[31m", "csi\\u009b[31m"},  // C1 control as UTF-8
      {"n\xA9.com", "n\\xa9.com"},            // a byte that is not UTF-8
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"back\\slash", "back\\slash"},
      {"exe\xE2\x80\xAEtxt.com", "exe\\u202etxt.com"},  // right-to-left override
      {"a\xE2\x80\xA8"
       "b\xE2\x81\xA6"
       "c",
       "a\\u2028b\\u2066c"},  // line separator, isolate
      {"\xE2\x80\x8Frtl mark", "\\u200frtl mark"},
      // Every format character: Arabic letter mark, zero-width space, byte order mark, soft
      // hyphen, and a tag character beyond U+FFFF.
      {"a\xD8\x9C"
       "b\xE2\x80\x8B"
       "c\xEF\xBB\xBF"
       "d\xC2\xAD"
       "e\xF3\xA0\x80\x81",
       "a\\u061cb\\u200bc\\ufeffd\\u00ade\\U000e0001"},
      {"\xE2\x80\x94"
       "dash\xE2\x80\xA7",
       "\xE2\x80\x94"
       "dash\xE2\x80\xA7"},  // neighbours kept
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(text::console_text(raw), shown) << shown;
}

TEST(BoundedRead, StopsOnePastTheBound) {
  testing::TempDir dir;
  testing::write_file(dir / "exact", std::string(100, 'x'));
  testing::write_file(dir / "over", std::string(101, 'x'));
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(read_bounded_file(dir / "exact", 100).bytes, std::string(100, 'x'));
  const BoundedRead over = read_bounded_file(dir / "over", 100);
  EXPECT_TRUE(over.too_large);
  EXPECT_TRUE(over.bytes.empty());
  EXPECT_FALSE(read_bounded_file(dir / "empty", 0).too_large);
  // Files whose size reads as zero (procfs) are read up to the bound all the same.
  if (platform::lexists("/proc/self/status")) {
    const BoundedRead proc = read_bounded_file("/proc/self/status", 1 << 20);
    EXPECT_FALSE(proc.too_large);
    EXPECT_NE(proc.bytes.find("Name:"), std::string::npos);
  }
  EXPECT_THROW(read_bounded_file(dir / "missing", 10), OsError);
}

}  // namespace
}  // namespace pellor_tessel
