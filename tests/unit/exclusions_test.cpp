/*
 * Checks which relative paths a compiled set of exclusion patterns excludes, and which patterns it
 * refuses to compile. The tests move from one pattern against one path, to sets whose patterns
 * must not disturb each other, to a long path that punishes backtracking, and last to the wording
 * of refusals. A set is built by ExclusionSet::compile and then asked through excluded(), whose
 * second argument says whether the path is a directory.
 */
#include "pellor_tessel/scan/exclusions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace pellor_tessel::scan {
namespace {

TEST(ExclusionSet, MatchesWholeRelativePaths) {
  struct Case {
    const char* pattern;
    const char* path;
    bool directory;
    bool excluded;
  } cases[] = {
      // Anchored: a pattern is the whole path below the root, never a part of it.
      {"*.log", "a.log", false, true},
      {"*.log", "d/a.log", false, false},
      {"a.log", "x/a.log", false, false},
      {"d", "d/x", false, false},
      {"**/*.log", "a.log", false, true},
      {"**/*.log", "d/e/a.log", false, true},
      {"**.log", "d/e/a.log", false, true},
      {"a*b", "a/b", false, false},
      {"a*b", "axyb", false, true},
      {"a/**", "a/b/c", false, true},
      {"a/**", "a", true, false},
      {"**", "any/thing", false, true},
      {"d/**/x", "d/x", false, true},
      {"d/**/x", "d/1/2/x", false, true},
      {"d/**/x", "dd/x", false, false},
      // A trailing "/" asks for a directory.
      {"build/", "build", true, true},
      {"build/", "build", false, false},
      {"build/", "src/build", true, false},
      {"**/node_modules/", "web/app/node_modules", true, true},
      {"/cache", "cache", false, true},
      // One character; sets and their negation; never "/".
      {"?.txt", "a.txt", false, true},
      {"?.txt", "ab.txt", false, false},
      {"?.txt", "\xc3\xa9.txt", false, true},
      {"?.txt", "\xff.txt", false, true},
      {"a?b", "a/b", false, false},
      {"[a-c]x", "bx", false, true},
      {"[a-c]x", "dx", false, false},
      {"[!a-c]x", "dx", false, true},
      {"[^a-c]x", "ax", false, false},
      {"[]]", "]", false, true},
      {"[!x]", "/", false, false},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", false, true},
      {"\\*", "*", false, true},
      {"\\*", "a", false, false},
  };
  // Each row gets a set of its own, so no other pattern can account for the answer.
  for (const auto& c : cases) {
    const ExclusionSet set = ExclusionSet::compile({c.pattern});
    EXPECT_EQ(set.excluded(c.path, c.directory), c.excluded)
        << "pattern " << c.pattern << " path " << c.path;
  }
}

TEST(ExclusionSet, AnyPatternOfTheSetExcludes) {
  const ExclusionSet set = ExclusionSet::compile({"*.tmp", "cache/"});
  EXPECT_FALSE(set.empty());
  EXPECT_TRUE(set.excluded("x.tmp", false));
  EXPECT_TRUE(set.excluded("cache", true));
  EXPECT_FALSE(set.excluded("keep.txt", false));
  EXPECT_TRUE(ExclusionSet::compile({}).empty());
  // A set that was never compiled is usable too and excludes nothing.
  EXPECT_FALSE(ExclusionSet().excluded("a", false));
}

TEST(ExclusionSet, ManyPatternsTogetherDecideAsEachAlone) {
  // The set indexes literal patterns and literal beginnings; together they must decide every
  // path exactly as trying each pattern on its own does, shared beginnings included.
  std::vector<std::string> patterns = {"a",     "a/",     "ab",   "a/b",  "a/*",   "a*",
                                       "ab/**", "abc/",   "b/c/", "b/c*", "*.log", "**/x",
                                       "b/\\*", "c[ab]d", "cx",   "c/",   "b/c/d/"};
  // The last generated pattern is "gen/1999/file", so of the paths below "gen/17/file" matches,
  // "gen/2000/file" just misses, and "gen/17" is merely the beginning of a pattern.
  for (int i = 0; i < 2000; ++i) patterns.push_back("gen/" + std::to_string(i) + "/file");
  const std::vector<std::string> paths = {
      "a",    "ab",    "abc",    "a/b",         "a/c",           "ab/x",  "b/c",
      "b/cd", "b/*",   "b/x",    "x",           "q/x",           "cad",   "ccd",
      "c",    "m.log", "gen/17", "gen/17/file", "gen/2000/file", "b/c/d", "cx"};
  const ExclusionSet together = ExclusionSet::compile(patterns);
  for (const std::string& path : paths) {
    // The flag matters for patterns ending in "/": "c" is excluded by "c/" as a directory and by
    // nothing here as a file.
    for (const bool directory : {false, true}) {
      bool alone = false;
      for (const std::string& pattern : patterns)
        alone = alone || ExclusionSet::compile({pattern}).excluded(path, directory);
      EXPECT_EQ(together.excluded(path, directory), alone) << path << " " << directory;
    }
  }
}

TEST(ExclusionSet, StarsStayLinearOnLongPaths) {
  // A backtracking matcher takes exponential time on this pair; the set-of-positions one
  // answers at once.
  const ExclusionSet set = ExclusionSet::compile({"*a*a*a*a*a*a*a*a*a*a*a*a*b"});
  // The path holds no "b", so the match can fail only after the stars have had the whole path to
  // spread over.
  EXPECT_FALSE(set.excluded(std::string(4000, 'a'), false));
}

TEST(ExclusionSet, RefusesBadPatternsNamingThem) {
  // The last entry joins an unclosed set with a line feed, which gives the check for a one-line
  // message something to catch.
  for (const std::string bad : {"", "/", "[abc", "a\\", "[z-a]", "x/\n["}) {
    try {
      // The valid "ok" comes first: one bad pattern refuses the whole set.
      ExclusionSet::compile({"ok", bad});
      // ADD_FAILURE records the failure without leaving the loop, so the remaining patterns are
      // still tried.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(message.rfind("invalid exclusion pattern '", 0), 0u) << message;
    }
  }
}

}  // namespace
}  // namespace pellor_tessel::scan
