#include "pellor_tessel/scan/matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace pellor_tessel::scan {
namespace {

// Feeds data through a stream in reads of the given sizes (cycled; each capped at the
// capacity) and returns which literals were reported.
std::vector<bool> stream_matches(const LiteralMatcher& matcher, const std::string& data,
                                 std::size_t capacity, const std::vector<std::size_t>& reads) {
  LiteralMatcher::Stream stream(matcher, capacity);
  stream.reset();
  std::size_t at = 0, k = 0;
  while (at < data.size()) {
    const std::size_t n = std::min({reads[k++ % reads.size()], capacity, data.size() - at});
    std::memcpy(stream.chunk_buffer(), data.data() + at, n);
    stream.feed(n);
    at += n;
  }
  std::vector<bool> out;
  for (std::size_t i = 0; i < matcher.count(); ++i) out.push_back(stream.matched(i));
  return out;
}

std::vector<bool> naive_matches(const std::vector<std::string>& literals, const std::string& data) {
  std::vector<bool> out;
  for (const auto& l : literals) out.push_back(data.find(l) != std::string::npos);
  return out;
}

TEST(LiteralMatcher, AgreesWithNaiveSearchOnRandomDataAndRules) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t lo, std::size_t hi) {
      return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    // Small alphabets make partial and overlapping occurrences common, which is where a
    // wrong anchor confirmation or tail would show.
    const std::size_t alphabet = seed % 3 == 0 ? 256 : pick(1, 3);
    std::string data(pick(0, 6000), '\0');
    for (auto& c : data) c = static_cast<char>('a' + pick(0, alphabet - 1));
    std::vector<std::string> literals;
    const std::size_t rule_count = pick(1, 12);
    for (std::size_t r = 0; r < rule_count; ++r) {
      const std::size_t len = pick(0, 3) == 0 ? pick(33, 300) : pick(1, 40);
      if (!data.empty() && pick(0, 1) == 0 && len <= data.size()) {
        literals.push_back(data.substr(pick(0, data.size() - len), len));  // planted
        if (pick(0, 2) == 0) literals.back().back() ^= 1;                  // near miss
      } else {
        std::string l(len, '\0');
        for (auto& c : l) c = static_cast<char>('a' + pick(0, alphabet - 1));
        literals.push_back(l);
      }
    }
    if (pick(0, 4) == 0) literals.push_back(literals.front());  // duplicate literal
    const LiteralMatcher matcher(literals);
    const std::size_t capacity = pick(1, 700);
    const std::vector<std::size_t> reads{pick(1, capacity), pick(1, capacity), capacity};
    ASSERT_EQ(stream_matches(matcher, data, capacity, reads), naive_matches(literals, data))
        << "seed " << seed;
  }
}

TEST(LiteralMatcher, FindsLongLiteralsAcrossChunkBoundaries) {
  // A 4096-byte literal read in 4096-byte chunks never fits one chunk unless aligned: the
  // carried tail (4095 bytes) plus the chunk must hold it at every offset.
  std::mt19937 rng(7);
  std::string literal(4096, '\0');
  for (auto& c : literal) c = static_cast<char>(rng());
  const LiteralMatcher matcher({literal});
  EXPECT_EQ(matcher.max_length(), 4096u);
  for (std::size_t offset : {0u, 1u, 4095u, 4096u, 4097u, 8191u, 10000u}) {
    std::string data(offset, 'x');
    data += literal;
    data += std::string(4096, 'y');
    EXPECT_EQ(stream_matches(matcher, data, 4096, {4096}), std::vector<bool>{true}) << offset;
    // Cut one byte short of the end: no occurrence.
    EXPECT_EQ(stream_matches(matcher, data.substr(0, offset + 4095), 4096, {4096}),
              std::vector<bool>{false})
        << offset;
  }
}

TEST(LiteralMatcher, ReportsALiteralOnceAndKeepsSharedAnchorsApart) {
  // Two literals share their most varied 32-byte window but differ elsewhere; a third is
  // that window alone. Each is reported on its own evidence.
  const std::string core = "0123456789abcdefghijklmnopqrstuv";
  const std::vector<std::string> literals{"AAAA" + core, core + "ZZZZ", core};
  const LiteralMatcher matcher(literals);
  const std::string data = "....AAAA" + core + "...." + core + core + core + "...";
  LiteralMatcher::Stream stream(matcher, 16);
  stream.reset();
  for (std::size_t at = 0; at < data.size(); at += 16) {
    const std::size_t n = std::min<std::size_t>(16, data.size() - at);
    std::memcpy(stream.chunk_buffer(), data.data() + at, n);
    stream.feed(n);
  }
  EXPECT_TRUE(stream.matched(0));
  EXPECT_FALSE(stream.matched(1));
  EXPECT_TRUE(stream.matched(2));
  EXPECT_EQ(stream.matched_count(), 2u);
  // A new stream starts clean.
  stream.reset();
  EXPECT_EQ(stream.matched_count(), 0u);
  EXPECT_FALSE(stream.matched(0));
}

TEST(LiteralMatcher, HandlesPaddingLiteralsAndNoLiterals) {
  // A literal made only of zeros has no varied window; long zero runs must still be judged
  // exactly (a run one byte short does not match).
  const std::string zeros(100, '\0');
  const LiteralMatcher matcher({zeros});
  std::string data = std::string(99, '\0') + "x" + std::string(99, '\0');
  EXPECT_EQ(stream_matches(matcher, data, 64, {64}), std::vector<bool>{false});
  data += '\0';
  EXPECT_EQ(stream_matches(matcher, data, 64, {64}), std::vector<bool>{true});

  const LiteralMatcher none({});
  EXPECT_EQ(none.max_length(), 0u);
  LiteralMatcher::Stream stream(none, 4096);
  stream.reset();
  std::memset(stream.chunk_buffer(), 'a', 10);
  stream.feed(10);
  EXPECT_EQ(stream.matched_count(), 0u);

  EXPECT_THROW(LiteralMatcher({"a", ""}), std::invalid_argument);
}

}  // namespace
}  // namespace pellor_tessel::scan
