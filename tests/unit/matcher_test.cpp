#include "pellor_tessel/scan/matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/encoding.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/aho_corasick.hpp"
#include "pellor_tessel/scan/sha256.hpp"
#include "test_support.hpp"

namespace pellor_tessel::scan {
namespace {

// n bytes of any value.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string t(n, '\0');
  for (auto& c : t) c = static_cast<char>(rng());
  return t;
}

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

// Both sampling loops of the anchor search (the same one where the processor has no wide loop).
constexpr Sampling SAMPLINGS[] = {Sampling::Fastest, Sampling::Portable};
const char* sampling_name(Sampling sampling) {
  return sampling == Sampling::Portable ? " (portable sampling)" : " (fastest sampling)";
}

std::vector<bool> naive_matches(const std::vector<std::string>& literals, const std::string& data) {
  std::vector<bool> out;
  for (const auto& l : literals) out.push_back(data.find(l) != std::string::npos);
  return out;
}

TEST(AhoCorasickTest, TableAndEdgeListsReportEveryOccurrenceInAnyPieces) {
  // Each occurrence (pattern, end) must be reported once, longest first at each end, by the
  // full table and by the edge lists alike, with the input fed in uneven pieces. The one
  // exception: inside a long stretch of a short period (a run of one byte among them), an
  // occurrence may be left out when the same pattern was reported a whole number of periods
  // before it, within the stretch.
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t lo, std::size_t hi) {
      return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    const std::size_t alphabet = seed % 4 == 0 ? 256 : pick(1, 4);
    auto text = [&](std::size_t n) {
      std::string t(n, '\0');
      for (auto& c : t) c = static_cast<char>('a' + pick(0, alphabet - 1));
      return t;
    };
    std::vector<std::string> owned;
    for (std::size_t k = pick(1, 10); k > 0; --k) {
      std::string p = pick(0, 3) == 0   ? std::string(pick(1, 60), 'a')
                      : pick(0, 3) == 0 ? std::string(pick(1, 30), 'a') + text(pick(1, 3))
                                        : text(pick(1, 12));
      if (std::find(owned.begin(), owned.end(), p) == owned.end()) owned.push_back(p);
    }
    const std::vector<std::string_view> patterns(owned.begin(), owned.end());
    std::string data;
    while (data.size() < 2000) {
      const std::string unit = pick(0, 1) ? "a" : text(pick(1, 20));
      std::string stretch;
      for (std::size_t length = pick(0, 300); stretch.size() < length;) stretch += unit;
      data += pick(0, 2) == 0 ? text(pick(0, 100)) : stretch;
    }
    std::vector<std::pair<std::size_t, uint32_t>> expected;  // (end, pattern), longest first
    for (std::size_t end = 1; end <= data.size(); ++end) {
      std::vector<uint32_t> here;
      for (uint32_t p = 0; p < patterns.size(); ++p)
        if (patterns[p].size() <= end &&
            data.compare(end - patterns[p].size(), patterns[p].size(), patterns[p]) == 0)
          here.push_back(p);
      std::stable_sort(here.begin(), here.end(), [&](uint32_t a, uint32_t b) {
        return patterns[a].size() > patterns[b].size();
      });
      for (const uint32_t p : here) expected.emplace_back(end, p);
    }
    // Whether data[from, to) repeats with a period of at most the longest crossed that divides
    // `apart`.
    const auto repeats = [&](std::size_t from, std::size_t to, std::size_t apart) {
      for (std::size_t period = 1; period <= AhoCorasick::MAX_SKIPPED_PERIOD; ++period)
        if (apart % period == 0 &&
            data.compare(from + period, to - from - period, data, from, to - from - period) == 0)
          return true;
      return false;
    };
    const AhoCorasick table(patterns);
    const AhoCorasick lists(patterns, 0);
    ASSERT_FALSE(lists.is_dense());
    for (const AhoCorasick* automaton : {&table, &lists}) {
      std::vector<std::pair<std::size_t, uint32_t>> found;
      uint32_t state = AhoCorasick::ROOT;
      for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min(pick(1, 500), data.size() - at);
        state = automaton->run(state, reinterpret_cast<const unsigned char*>(data.data()) + at, n,
                               [&](uint32_t p, std::size_t end) {
                                 found.emplace_back(at + end, p);
                                 return AhoCorasick::Visit::Next;
                               });
        at += n;
      }
      // found is expected with some of the occurrences that may be left out left out.
      std::size_t f = 0;
      std::vector<std::vector<std::size_t>> reported(patterns.size());  // ends, per pattern
      for (std::size_t e = 0; e < expected.size(); ++e) {
        const auto [end, p] = expected[e];
        if (f < found.size() && found[f] == expected[e]) {
          reported[p].push_back(end);
          ++f;
          continue;
        }
        // Reported a whole number of periods before, in the same stretch.
        bool twin = false;
        for (auto r = reported[p].rbegin(); r != reported[p].rend() && !twin; ++r)
          twin = repeats(*r - patterns[p].size(), end, end - *r);
        ASSERT_TRUE(twin) << "seed " << seed << (automaton == &table ? " table" : " lists")
                          << ": pattern " << p << " ending at " << end << " not reported";
      }
      ASSERT_EQ(f, found.size()) << "seed " << seed << ": an occurrence reported twice or unreal";
    }
  }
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
      if (pick(0, 5) == 0) {
        // A run or a short repeated pattern: no window of it is unique, so it is searched by
        // its whole bytes.
        std::string unit(pick(1, 5), '\0');
        for (auto& c : unit) c = static_cast<char>('a' + pick(0, alphabet - 1));
        std::string l;
        while (l.size() < len) l += unit;
        literals.push_back(l.substr(0, len));
      } else if (!data.empty() && pick(0, 1) == 0 && len <= data.size()) {
        literals.push_back(data.substr(pick(0, data.size() - len), len));  // planted
        if (pick(0, 2) == 0) literals.back().back() ^= 1;                  // near miss
      } else {
        std::string l(len, '\0');
        for (auto& c : l) c = static_cast<char>('a' + pick(0, alphabet - 1));
        literals.push_back(l);
      }
    }
    if (pick(0, 4) == 0) literals.push_back(literals.front());  // duplicate literal
    const std::size_t capacity = pick(1, 700);
    const std::vector<std::size_t> reads{pick(1, capacity), pick(1, capacity), capacity};
    const std::vector<bool> expected = naive_matches(literals, data);
    for (const Sampling sampling : SAMPLINGS)
      ASSERT_EQ(stream_matches(LiteralMatcher(literals, sampling), data, capacity, reads), expected)
          << "seed " << seed << sampling_name(sampling);
  }
}

TEST(LiteralMatcher, FindsAnOccurrenceAtEveryOffsetOfBlocksOfEverySize) {
  // The wide loop samples sixteen windows (fewer for long steps) out of each 128 bytes and
  // leaves the rest of a block to the plain loop: an occurrence at any offset of a block of any
  // size is found once, with either loop, for steps that fill every lane and steps that fill
  // few; a literal one byte off is found nowhere.
  std::mt19937 rng(11);
  for (const std::size_t shortest : {4u, 5u, 8u, 12u, 20u, 33u, 100u}) {
    std::vector<std::string> literals{random_bytes(rng, shortest), random_bytes(rng, shortest + 9),
                                      random_bytes(rng, 300)};
    std::string near = literals[0];
    near[shortest / 2] ^= 1;
    for (const Sampling sampling : SAMPLINGS) {
      const LiteralMatcher matcher(literals, sampling);
      LiteralMatcher::Stream stream(matcher, 512);
      for (std::size_t size = shortest; size <= 400; size += size < 140 ? 1 : 13) {
        const std::string background = random_bytes(rng, size);
        for (std::size_t offset = 0; offset + shortest <= size; ++offset) {
          for (const std::string* planted : {&literals[0], &near}) {
            std::string data = background;
            data.replace(offset, shortest, *planted);
            stream.reset();
            std::memcpy(stream.chunk_buffer(), data.data(), size);
            stream.feed(size);
            const std::vector<bool> expected = naive_matches(literals, data);
            for (std::size_t i = 0; i < literals.size(); ++i)
              ASSERT_EQ(stream.matched(i), expected[i])
                  << "shortest " << shortest << " size " << size << " offset " << offset
                  << " literal " << i << (planted == &near ? " (near)" : "")
                  << sampling_name(sampling);
          }
        }
      }
    }
  }
}

TEST(LiteralMatcher, ComparesEveryByteOfLiteralsOfEveryShortLength) {
  // An anchor met through its window is compared in full, for short anchors a few words at a
  // time: a literal of any length up to 40 bytes is found whole, and one byte off at any
  // position of it (inside the sampled window or not) is found nowhere.
  std::mt19937 rng(29);
  for (std::size_t length = 4; length <= 40; ++length) {
    const std::vector<std::string> literals{random_bytes(rng, length),
                                            random_bytes(rng, length + 50)};
    const std::string background = random_bytes(rng, 300);
    for (const Sampling sampling : SAMPLINGS) {
      const LiteralMatcher matcher(literals, sampling);
      for (std::size_t off = 0; off <= length; ++off) {  // off == length: the literal intact
        std::string planted = literals[0];
        if (off < length) planted[off] = static_cast<char>(planted[off] ^ 0x40);
        std::string data = background;
        data.replace(137, length, planted);
        EXPECT_EQ(stream_matches(matcher, data, 512, {512}), naive_matches(literals, data))
            << "length " << length << " byte " << off << sampling_name(sampling);
      }
    }
  }
}

std::string finished(Sha256& digest) {
  unsigned char out[Sha256::SIZE];
  digest.finish(out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

TEST(Sha256, AgreesWithTheCryptoLibraryOverEveryLengthAndSplit) {
  if (!Sha256::supported()) GTEST_SKIP() << "no SHA instructions here";
  Sha256 digest;
  digest.update(reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(hex_encode(finished(digest)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  digest.reset();
  EXPECT_EQ(hex_encode(finished(digest)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Every length through three blocks and some longer, in pieces that cross block boundaries
  // anywhere, with the padding in the last block or in one of its own.
  std::mt19937 rng(5);
  for (std::size_t length = 0; length <= 5000; length += length < 200 ? 1 : 97) {
    std::string data(length, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    digest.reset();
    for (std::size_t at = 0; at < length;) {
      const std::size_t n = std::min<std::size_t>(length - at, rng() % 150);
      digest.update(reinterpret_cast<const unsigned char*>(data.data()) + at, n);
      at += n;
    }
    ASSERT_EQ(hex_encode(finished(digest)), sha256_hex(data)) << "length " << length;
  }
}

TEST(LiteralMatcher, TakesTheDigestAlongWithEitherSampling) {
  // The search adds every chunk to the digest, in the wide loop's pass where it runs and at once
  // otherwise: the digest is the library's over the whole stream, and the matches the naive
  // search's, for streams of any size in chunks that leave part of a block pending, and when
  // every literal is found early (the rest of the stream is only digested).
  if (!Sha256::supported()) GTEST_SKIP() << "no SHA instructions here";
  std::mt19937 rng(17);
  const std::vector<std::string> literals{random_bytes(rng, 8), random_bytes(rng, 13),
                                          random_bytes(rng, 40), random_bytes(rng, 300)};
  for (const std::size_t size : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 1000u, 5000u, 70000u}) {
    std::string data = random_bytes(rng, size);
    if (size > 400) {
      data.replace(size / 3, literals[0].size(), literals[0]);
      data.replace(size - 350, literals[3].size(), literals[3]);
    }
    const std::vector<std::string> early{data.substr(0, std::min<std::size_t>(size, 9))};
    for (const auto* set : {&literals, &early}) {
      if (set == &early && size == 0) continue;
      for (const Sampling sampling : SAMPLINGS) {
        const LiteralMatcher matcher(*set, sampling);
        for (const std::size_t capacity : {64u, 700u, 1u << 16}) {
          LiteralMatcher::Stream stream(matcher, capacity);
          stream.reset();
          Sha256 digest;
          for (std::size_t at = 0; at < size;) {
            const std::size_t n = std::min(capacity, size - at);
            std::memcpy(stream.chunk_buffer(), data.data() + at, n);
            stream.search(n, &digest);
            stream.advance(n);
            at += n;
          }
          const std::string where = "size " + std::to_string(size) + " capacity " +
                                    std::to_string(capacity) + (set == &early ? " early" : "") +
                                    sampling_name(sampling);
          EXPECT_EQ(hex_encode(finished(digest)), sha256_hex(data)) << where;
          const std::vector<bool> expected = naive_matches(*set, data);
          for (std::size_t i = 0; i < set->size(); ++i)
            EXPECT_EQ(stream.matched(i), expected[i]) << where << " literal " << i;
        }
      }
    }
  }
}

TEST(LiteralMatcher, AgreesWithNaiveSearchOnLiteralsAndDataMadeOfRuns) {
  // Literals that begin or end with runs (a^k b, b a^k, a^k b c^j, the same short middle with
  // many run lengths) over data of runs just shorter than, as long as and longer than theirs,
  // and periodic stretches: every run is counted at every occurrence, across reads of any size.
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t lo, std::size_t hi) {
      return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    const std::size_t alphabet = pick(2, 3);
    auto letter = [&] { return static_cast<char>('a' + pick(0, alphabet - 1)); };
    auto run_length = [&] { return pick(0, 3) == 0 ? pick(20, 300) : pick(0, 12); };
    std::vector<std::string> middles;
    for (std::size_t m = pick(1, 3); m > 0; --m) {
      std::string middle;
      for (std::size_t n = pick(1, 4); n > 0; --n) middle += letter();
      middles.push_back(middle);
    }
    std::vector<std::string> literals;
    std::vector<std::size_t> lengths;  // the run lengths the literals use
    for (std::size_t r = pick(1, 40); r > 0; --r) {
      const std::string& middle = middles[pick(0, middles.size() - 1)];
      const std::size_t before = run_length(), after = pick(0, 2) == 0 ? run_length() : 0;
      std::string literal = std::string(before, letter()) + middle + std::string(after, letter());
      literals.push_back(literal);
      lengths.push_back(before);
      lengths.push_back(after);
    }
    std::string data;
    while (data.size() < 4000) {
      if (pick(0, 3) == 0) {
        std::string unit;
        for (std::size_t n = pick(1, 4); n > 0; --n) unit += letter();
        for (std::size_t n = pick(1, 80); n > 0; --n) data += unit;
      } else {
        // A run near one the literals use, then a middle.
        const std::size_t near = lengths[pick(0, lengths.size() - 1)] + pick(0, 2);
        data +=
            std::string(near > 0 ? near - 1 : 0, letter()) + middles[pick(0, middles.size() - 1)];
      }
    }
    if (pick(0, 1) == 0) {
      const std::string& planted = literals[pick(0, literals.size() - 1)];
      data.insert(pick(0, data.size()), planted);
    }
    const std::size_t capacity = pick(1, 600);
    const std::vector<std::size_t> reads{pick(1, capacity), pick(1, capacity), capacity};
    const std::vector<bool> expected = naive_matches(literals, data);
    for (const Sampling sampling : SAMPLINGS)
      ASSERT_EQ(stream_matches(LiteralMatcher(literals, sampling), data, capacity, reads), expected)
          << "seed " << seed << sampling_name(sampling);
  }
}

TEST(LiteralMatcher, ARunCutByOtherBytesIsNotCountedOnInLaterReads) {
  // Long runs of two byte values (so no single byte is looked for): a run one short, cut by
  // bytes that no run literal uses and read a byte or a few at a time, once counted on across
  // the cut when the cut filled a read.
  const LiteralMatcher matcher({std::string(100, 'A'), std::string(100, 'B')});
  const std::string data = std::string(99, 'A') + "xy" + "A" + std::string(50, 'B');
  for (const std::size_t read : {1u, 2u, 3u, 4096u})
    EXPECT_EQ(stream_matches(matcher, data, read, {read}), (std::vector<bool>{false, false}))
        << read;
  EXPECT_EQ(stream_matches(matcher, data + std::string(99, 'A'), 1, {1}),
            (std::vector<bool>{false, false}));
  EXPECT_EQ(stream_matches(matcher, data + "x" + std::string(100, 'A'), 1, {1}),
            (std::vector<bool>{true, false}));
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

  const LiteralMatcher none(std::vector<std::string>{});
  EXPECT_EQ(none.max_length(), 0u);
  LiteralMatcher::Stream stream(none, 4096);
  stream.reset();
  std::memset(stream.chunk_buffer(), 'a', 10);
  stream.feed(10);
  EXPECT_EQ(stream.matched_count(), 0u);

  EXPECT_THROW(LiteralMatcher({"a", ""}), std::invalid_argument);
}

TEST(LiteralMatcher, JudgesCraftedRunsAndCrowdedAnchorsExactly) {
  // Runs of one byte with lengths just above the runs in the data, many identical literals,
  // and many literals sharing one varied core: the shapes that once made every position of a
  // file a costly candidate. Each must still be judged exactly.
  std::vector<std::string> literals;
  for (std::size_t n = 97; n <= 104; ++n) literals.push_back(std::string(n, 'A'));
  for (int i = 0; i < 20; ++i) literals.push_back("0123456789abcdefghijklmnopqrstuvwxyz");
  const std::string core = "Q7#kz!m0P2@x9Lw$e4Rt^y8Ui&o1Bn*c";
  for (char c = 'a'; c <= 'l'; ++c) literals.push_back(core + c);
  const LiteralMatcher matcher(literals);

  std::string data;
  for (int i = 0; i < 40; ++i) data += std::string(96, 'A') + "B";
  for (int i = 0; i < 40; ++i) data += core + "!";
  std::vector<bool> expected = naive_matches(literals, data);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), true), 0);
  EXPECT_EQ(stream_matches(matcher, data, 4096, {4096}), expected);

  data += std::string(100, 'A') + "0123456789abcdefghijklmnopqrstuvwxyz" + core + "k";
  expected = naive_matches(literals, data);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), true), 4 + 20 + 1);
  EXPECT_EQ(stream_matches(matcher, data, 4096, {4096, 7, 1000}), expected);
}

TEST(LiteralMatcher, JudgesShapesThatCrowdAWindowFilterExactly) {
  // Literals that share their windows (one window under far more literals than a filter slot
  // holds), data that repeats such a window at every position, literals too short for a
  // window next to ones just long enough, runs, and enough distinct short literals to fill
  // every table: each is judged exactly, in whole and in uneven reads.
  std::mt19937 rng(5);
  auto random_text = [&](std::size_t n, int alphabet = 256) {
    std::string t(n, '\0');
    for (auto& c : t) c = static_cast<char>(alphabet == 256 ? rng() : 'a' + rng() % alphabet);
    return t;
  };
  struct Case {
    const char* name;
    std::vector<std::string> literals;
    std::string data;
  };
  std::vector<Case> cases;
  {
    Case c{"forty literals behind one window", {}, {}};
    for (int i = 0; i < 40; ++i) c.literals.push_back("WXYZ" + random_text(1 + i % 29));
    for (int i = 0; i < 2000; ++i) c.data += "WXYZ";
    for (int i = 0; i < 40; i += 3) c.data += c.literals[i] + "WXYZ";
    cases.push_back(std::move(c));
  }
  {
    Case c{"one window at every offset of every literal", {}, {}};
    for (int i = 0; i < 30; ++i) c.literals.push_back(std::string(4 + i, 'Q') + "r");
    c.literals.push_back(std::string(40, 'Q'));
    c.data = std::string(3000, 'Q') + "r" + std::string(10, 'Q');
    cases.push_back(std::move(c));
  }
  {
    Case c{"too short for a window beside just long enough",
           {"x", "yz", "0a1", "abcd", "bcde"},
           random_text(5000, 6)};
    cases.push_back(std::move(c));
  }
  {
    Case c{"runs and near runs", {}, {}};
    for (std::size_t n : {5u, 9u, 31u, 32u, 33u, 64u}) {
      c.literals.push_back(std::string(n, 'A'));
      c.literals.push_back(std::string(n - 1, 'A') + "B");
      c.literals.push_back("B" + std::string(n - 1, 'A'));
    }
    for (int i = 1; i < 70; i += 7) c.data += std::string(static_cast<std::size_t>(i), 'A') + "B";
    cases.push_back(std::move(c));
  }
  {
    // Runs of several byte values, longer than an anchor, with data runs one short of them,
    // as long as them, and split by every read size of the second pass.
    Case c{"long runs of several byte values", {}, {}};
    for (const char b : {'\0', 'A', '\xFF'})
      for (std::size_t n : {33u, 100u, 4000u}) c.literals.push_back(std::string(n, b));
    for (const char b : {'\0', 'A', '\xFF'})
      for (std::size_t n : {32u, 99u, 3999u}) c.data += std::string(n, b) + "x";
    c.data += std::string(100, 'A') + std::string(4000, '\xFF') + std::string(33, '\0');
    cases.push_back(std::move(c));
  }
  {
    Case c{"thousands of short literals", {}, random_text(200000)};
    for (int i = 0; i < 3000; ++i) c.literals.push_back(random_text(5 + i % 8));
    for (int i = 0; i < 3000; i += 7)
      c.data.replace(static_cast<std::size_t>(i) * 60, c.literals[i].size(), c.literals[i]);
    cases.push_back(std::move(c));
  }
  {
    // The literal counts its run into the bytes carried from the chunk before, and at the very
    // start of a file, where there is nothing before the first run to count.
    Case c{"runs counted at the start and across reads", {}, {}};
    for (std::size_t k : {4u, 5u, 100u, 2000u, 4000u}) {
      c.literals.push_back(std::string(k, 'a') + "b");
      c.literals.push_back("b" + std::string(k, 'a'));
      c.literals.push_back("c" + std::string(k, 'a') + "d" + std::string(k, 'e'));
    }
    c.data = std::string(100, 'a') + "b" + std::string(1999, 'a') + "c" + std::string(2000, 'a') +
             "d" + std::string(2000, 'e') + "b" + std::string(3999, 'a') + "x";
    cases.push_back(std::move(c));
  }
  {
    // One text shared by literals that count before it, after it, and none: a^5 b c^8 is
    // searched as aaabc^8 counting two more a's, aaab c^9 as aaabc^8 counting one more c.
    Case c{"one text, runs on either side", {}, {}};
    c.literals = {"aaaaab" + std::string(8, 'c'), "aaab" + std::string(9, 'c'),
                  "aaab" + std::string(8, 'c'), "aaaab" + std::string(3, 'c')};
    c.data = "xaaaab" + std::string(8, 'c') + "x" + "aaab" + std::string(9, 'c') + "x";
    cases.push_back(std::move(c));
  }
  {
    // The shapes: two run-prefixed literals over runs; 2,048 of them; runs of both
    // kinds over a file that repeats a^400 b.
    Case c{"many run-prefixed literals over runs", {"aaab", "aaaab"}, std::string(5000, 'a')};
    for (std::size_t k = 1; k <= 2048; k += k < 40 || (k >= 390 && k <= 410) ? 1 : 37)
      c.literals.push_back(std::string(k, 'a') + "b");
    for (std::size_t k = 1; k <= 600; k += 7) c.literals.push_back(std::string(k, 'a') + "x");
    for (int i = 0; i < 40; ++i) c.data += std::string(400, 'a') + "b";
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    const std::vector<bool> expected = naive_matches(c.literals, c.data);
    for (const Sampling sampling : SAMPLINGS) {
      const LiteralMatcher matcher(c.literals, sampling);
      EXPECT_EQ(stream_matches(matcher, c.data, 1 << 20, {1 << 20}), expected)
          << c.name << sampling_name(sampling);
      EXPECT_EQ(stream_matches(matcher, c.data, 4096, {4096, 1, 13, 777}), expected)
          << c.name << sampling_name(sampling);
    }
  }
}

}  // namespace
}  // namespace pellor_tessel::scan
