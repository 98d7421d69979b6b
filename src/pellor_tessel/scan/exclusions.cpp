/*
 * Decides whether a path below a root is excluded by a list of glob patterns. compile parses each
 * pattern into tokens and files it: patterns without wildcards go into sets of whole paths, the
 * others into a trie under the literal characters they begin with. excluded looks the path up in
 * those sets, then walks the trie along the path and runs the token matcher only on patterns whose
 * literal beginning fits. Patterns and paths are both decoded to code points first, so the two
 * sides compare character by character.
 */
#include "pellor_tessel/scan/exclusions.hpp"

#include <algorithm>
#include <stdexcept>

#include "pellor_tessel/scan/name_order.hpp"

namespace pellor_tessel::scan {
namespace {

using Token = ExclusionSet::Token;

// The pattern as it may appear in a message: one line, control characters spelled out.
std::string shown(std::string_view pattern) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  for (const char ch : pattern) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

[[noreturn]] void refuse(std::string_view pattern, const char* why) {
  throw std::invalid_argument("invalid exclusion pattern '" + shown(pattern) + "': " + why);
}

// Leading "./" and "/" are dropped because the paths matched later are relative. Malformed
// patterns throw through refuse, so a returned pattern has at least one token.
ExclusionSet::Pattern parse(const std::string& text) {
  ExclusionSet::Pattern pattern;
  std::string_view body = text;
  while (body.starts_with("./")) body.remove_prefix(2);
  while (body.starts_with('/')) body.remove_prefix(1);
  // The final slash becomes a flag and not a token: "build/" is stored as "build" for directories
  // only.
  if (body.ends_with('/') && !body.ends_with("\\/")) {
    pattern.directories_only = true;
    while (body.ends_with('/')) body.remove_suffix(1);
  }
  if (body.empty()) refuse(text, "it matches no entry below a root");
  const std::u32string cps = decode_code_points(body);
  std::vector<Token>& tokens = pattern.tokens;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == '\\') {
      if (++i == cps.size()) refuse(text, "it ends with an unfinished escape");
      tokens.push_back(Token{Token::Char, cps[i], {}});
    } else if (c == '?') {
      tokens.push_back(Token{Token::AnyChar, 0, {}});
    } else if (c == '*') {
      if (i + 1 < cps.size() && cps[i + 1] == '*') {
        ++i;
        while (i + 1 < cps.size() && cps[i + 1] == '*') ++i;
        // "**/" at the start or after "/" stands for whole directories, none included.
        const bool at_component_start =
            tokens.empty() || (tokens.back().kind == Token::Char && tokens.back().ch == '/');
        if (at_component_start && i + 1 < cps.size() && cps[i + 1] == '/') {
          ++i;
          tokens.push_back(Token{Token::AnyDirectories, 0, {}});
        } else {
          tokens.push_back(Token{Token::AnyPath, 0, {}});
        }
      } else {
        tokens.push_back(Token{Token::Star, 0, {}});
      }
    } else if (c == '[') {
      std::size_t k = i + 1;
      Token set{Token::Set, 0, {}};
      if (k < cps.size() && (cps[k] == '!' || cps[k] == '^')) {
        set.kind = Token::NegatedSet;
        ++k;
      }
      bool first = true, closed = false;
      for (; k < cps.size(); ++k) {
        char32_t lo = cps[k];
        // A ] in first place is a member: "[]a]" holds ] and a.
        if (lo == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (lo == '\\') {
          // Running out of text here leaves `closed` false, so the check after the loop refuses
          // the pattern.
          if (++k == cps.size()) break;
          lo = cps[k];
        }
        char32_t hi = lo;
        // A - just before the closing ] is an ordinary member: "[a-]" holds a and -.
        if (k + 2 < cps.size() && cps[k + 1] == '-' && cps[k + 2] != ']') {
          k += 2;
          hi = cps[k];
          if (hi == '\\') {
            if (++k == cps.size()) break;
            hi = cps[k];
          }
          if (hi < lo) refuse(text, "a range in [...] runs backwards");
        }
        // Bounds are stored as inclusive pairs, a single character as itself twice; in_set reads
        // them two at a time.
        set.ranges.push_back(lo);
        set.ranges.push_back(hi);
      }
      if (!closed) refuse(text, "a [ is not closed");
      tokens.push_back(std::move(set));
      i = k;
    } else {
      tokens.push_back(Token{Token::Char, c, {}});
    }
  }
  return pattern;
}

bool in_set(const Token& token, char32_t c) {
  bool found = false;
  for (std::size_t r = 0; r + 1 < token.ranges.size(); r += 2)
    if (c >= token.ranges[r] && c <= token.ranges[r + 1]) found = true;
  return token.kind == Token::Set ? found : !found;
}

// Whether the tokens match all of the text: the set of text positions reachable after each
// token, kept as flags, so no pattern can make matching exponential.
bool matches(const std::vector<Token>& tokens, const std::u32string& text) {
  const std::size_t n = text.size();
  // reach[p] means that the tokens handled so far can consume exactly the first p characters.
  // Position n is the end of the text, hence n + 1 flags.
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (const Token& token : tokens) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    switch (token.kind) {
      case Token::Char:
      case Token::AnyChar:
      case Token::Set:
      case Token::NegatedSet:
        // These kinds consume one character, moving from p to p + 1. Only a literal slash can
        // match a slash; even a negated set such as "[!a]" refuses it.
        for (std::size_t p = 0; p < n; ++p) {
          if (!reach[p]) continue;
          const char32_t c = text[p];
          bool ok;
          if (token.kind == Token::Char)
            ok = c == token.ch;
          else if (token.kind == Token::AnyChar)
            ok = c != '/';
          else
            ok = c != '/' && in_set(token, c);
          if (ok) {
            next[p + 1] = 1;
            any = true;
          }
        }
        break;
      case Token::Star:
        // Going left to right lets next[p - 1] carry the star onwards until a slash: "*" on "ab/c"
        // from position 0 reaches 0, 1 and 2, but not 3.
        for (std::size_t p = 0; p <= n; ++p) {
          if (reach[p]) {
            next[p] = 1;
            any = true;
          } else if (p > 0 && next[p - 1] && text[p - 1] != '/')
            next[p] = 1;
        }
        break;
      case Token::AnyPath:
        for (std::size_t p = 0; p <= n; ++p)
          if (reach[p] || (p > 0 && next[p - 1])) {
            next[p] = 1;
            any = true;
          }
        break;
      case Token::AnyDirectories: {
        // Empty, or anything that ends with "/", from any position reached.
        bool started = false;
        // On "x/y/a" from position 0 this reaches 0, 2 and 4. At p = 0 `started` implies reach[0],
        // so text[p - 1] is not read there.
        for (std::size_t p = 0; p <= n; ++p) {
          started = started || reach[p];
          if (started && (reach[p] || text[p - 1] == '/')) {
            next[p] = 1;
            any = true;
          }
        }
        break;
      }
    }
    // With no position left, later tokens cannot match either.
    if (!any) return false;
    reach.swap(next);
  }
  return reach[n] != 0;
}

}  // namespace

ExclusionSet ExclusionSet::compile(const std::vector<std::string>& patterns) {
  ExclusionSet set;
  for (const std::string& text : patterns) {
    Pattern pattern = parse(text);
    ++set.count_;
    std::u32string prefix;
    for (const Token& token : pattern.tokens) {
      if (token.kind != Token::Char) break;
      prefix += token.ch;
    }
    if (prefix.size() == pattern.tokens.size()) {
      (pattern.directories_only ? set.literal_directories_ : set.literal_entries_)
          .insert(std::move(prefix));
      continue;
    }
    uint32_t node = 0;
    for (const char32_t c : prefix) {
      auto& children = set.trie_[node].children;
      // Children are kept sorted by character. Zero is the lowest index, so the search lands on
      // the entry for c if there is one.
      auto it = std::lower_bound(children.begin(), children.end(), std::make_pair(c, uint32_t{0}));
      if (it == children.end() || it->first != c) {
        const auto created = static_cast<uint32_t>(set.trie_.size());
        // This must come before emplace_back, which may move the nodes and invalidate `children`.
        // `created` is the index the new node is about to get.
        children.insert(it, {c, created});
        set.trie_.emplace_back();
        node = created;
      } else {
        node = it->second;
      }
    }
    set.trie_[node].patterns.push_back(static_cast<uint32_t>(set.patterns_.size()));
    set.patterns_.push_back(std::move(pattern));
  }
  return set;
}

bool ExclusionSet::pattern_matches(uint32_t index, const std::u32string& text,
                                   bool is_directory) const {
  const Pattern& pattern = patterns_[index];
  return (!pattern.directories_only || is_directory) && matches(pattern.tokens, text);
}

// Only the path itself is tested, not its parents: "build/" excludes the directory "build" but
// does not by itself exclude "build/x".
bool ExclusionSet::excluded(std::string_view relative_path, bool is_directory) const {
  if (count_ == 0 || relative_path.empty()) return false;
  const std::u32string text = decode_code_points(relative_path);
  if (literal_entries_.contains(text)) return true;
  if (is_directory && literal_directories_.contains(text)) return true;
  // Every pattern whose literal beginning the path begins with, the shortest beginnings first.
  uint32_t node = 0;
  for (std::size_t i = 0;; ++i) {
    for (const uint32_t index : trie_[node].patterns)
      if (pattern_matches(index, text, is_directory)) return true;
    // The end is checked after the node's patterns, so "src*" is still tried on the path "src".
    if (i == text.size()) break;
    const auto& children = trie_[node].children;
    const auto it =
        std::lower_bound(children.begin(), children.end(), std::make_pair(text[i], uint32_t{0}));
    if (it == children.end() || it->first != text[i]) break;
    node = it->second;
  }
  return false;
}

}  // namespace pellor_tessel::scan
