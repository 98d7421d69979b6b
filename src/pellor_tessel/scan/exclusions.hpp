// Exclusion patterns: globs matched against a path relative to the root it was found under.
//
//   *      any characters except "/"          ?      one character except "/"
//   **     any characters, "/" included       [...]  one character of a set ("[a-z_]"; "[!...]"
//   **/    zero or more whole directories            or "[^...]" negates; never "/")
//   \c     the character c itself
//
// A pattern matches the whole relative path (it is anchored at the root, never a substring);
// a pattern ending in "/" matches directories only. Characters are code points of UTF-8
// names; a byte that is not UTF-8 is one character of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pellor_tessel::scan {

class ExclusionSet {
 public:
  ExclusionSet() = default;
  // Compiles the patterns; throws std::invalid_argument with a one-line message naming the
  // first bad pattern (empty, an unclosed "[", a trailing "\").
  static ExclusionSet compile(const std::vector<std::string>& patterns);
  // Whether an entry at this path relative to its root ("a/b.txt", no leading "/") is
  // excluded. Thread-safe.
  bool excluded(std::string_view relative_path, bool is_directory) const;
  bool empty() const { return count_ == 0; }

  struct Token {
    enum Kind { Char, AnyChar, Set, NegatedSet, Star, AnyPath, AnyDirectories } kind;
    char32_t ch = 0;
    std::vector<char32_t> ranges;  // pairs lo, hi for sets
  };
  struct Pattern {
    std::vector<Token> tokens;
    bool directories_only = false;
  };

 private:
  // Patterns are indexed so that an entry costs about one lookup however many there are: those
  // without a wildcard by their whole text, the others by the literal characters they begin
  // with (a trie walked along the entry's path); only patterns that begin with a wildcard are
  // tried on every entry.
  struct Node {
    std::vector<std::pair<char32_t, uint32_t>> children;  // sorted by character
    std::vector<uint32_t> patterns;                       // indices into patterns_
  };
  std::size_t count_ = 0;
  std::vector<Pattern> patterns_;  // the patterns with a wildcard
  std::unordered_set<std::u32string> literal_entries_;
  std::unordered_set<std::u32string> literal_directories_;
  std::vector<Node> trie_{Node{}};

  bool pattern_matches(uint32_t index, const std::u32string& text, bool is_directory) const;
};

}  // namespace pellor_tessel::scan
