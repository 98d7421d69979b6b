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

#include <string>
#include <string_view>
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
  bool empty() const { return patterns_.empty(); }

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
  std::vector<Pattern> patterns_;
};

}  // namespace pellor_tessel::scan
