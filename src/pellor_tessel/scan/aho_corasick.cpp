/*
 * Builds the automaton's tables from the patterns in one pass of dependent stages. The patterns
 * first become a trie in local arrays, which is renumbered breadth-first into flat edge arrays.
 * The root's transitions and the states' own outputs come next, then failure links, which need
 * both. Last, a table with a row per state and a column per byte class is filled from the finished
 * links, if it fits the limit; otherwise dense_ stays empty, and that emptiness is what sends run
 * to the edge lists.
 */
#include "pellor_tessel/scan/aho_corasick.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace pellor_tessel::scan {

// The pattern bytes are read only during construction; afterwards just their lengths and the
// tables remain, so the views need not outlive this call.
AhoCorasick::AhoCorasick(const std::vector<std::string_view>& patterns,
                         std::size_t max_table_entries) {
  // The trie first, as child/sibling lists with siblings kept in byte order.
  constexpr uint32_t NONE = UINT32_MAX;
  std::vector<uint32_t> first_child{NONE}, next_sibling{NONE}, terminal_of{NONE};
  std::vector<unsigned char> byte_of{0};
  // The root's children are indexed directly by byte and never linked as siblings; deeper nodes
  // use the sorted lists.
  uint32_t root_child[256];
  std::fill(std::begin(root_child), std::end(root_child), NONE);
  pattern_lengths_.reserve(patterns.size());
  uint32_t longest_run[256] = {};
  for (const std::string_view pattern : patterns) {
    if (pattern.empty()) throw std::invalid_argument("empty pattern");
    longest_pattern_ = std::max(longest_pattern_, pattern.size());
    // Each pass measures one run, from i up to j: "aaab" records 3 for a, then 1 for b.
    for (std::size_t i = 0, j = 0; i < pattern.size(); i = j) {
      for (j = i + 1; j < pattern.size() && pattern[j] == pattern[i]; ++j) {
      }
      uint32_t& run = longest_run[static_cast<unsigned char>(pattern[i])];
      run = std::max(run, static_cast<uint32_t>(j - i));
    }
    uint32_t node = 0;
    for (const char ch : pattern) {
      const auto b = static_cast<unsigned char>(ch);
      // Where the child for b is, or would go: after prev among the siblings, before next.
      uint32_t prev = NONE;
      uint32_t next = node == 0 ? root_child[b] : first_child[node];
      if (node != 0) {
        while (next != NONE && byte_of[next] < b) {
          prev = next;
          next = next_sibling[next];
        }
      }
      if (next != NONE && byte_of[next] == b) {
        node = next;
        continue;
      }
      const auto created = static_cast<uint32_t>(byte_of.size());
      first_child.push_back(NONE);
      next_sibling.push_back(node == 0 ? NONE : next);
      terminal_of.push_back(NONE);
      byte_of.push_back(b);
      if (node == 0)
        root_child[b] = created;
      else if (prev == NONE)
        first_child[node] = created;
      else
        next_sibling[prev] = created;
      node = created;
    }
    // Ending on a node that is already terminal means the same bytes were added before. A mere
    // prefix is accepted: "ab" after "abc" ends on a node not yet marked.
    if (terminal_of[node] != NONE) throw std::invalid_argument("duplicate pattern");
    terminal_of[node] = static_cast<uint32_t>(pattern_lengths_.size());
    pattern_lengths_.push_back(static_cast<uint32_t>(pattern.size()));
  }

  // A longest run of 3 gives max(4, 16) = 16; a longest run of 20 gives 21.
  for (unsigned b = 0; b < 256; ++b) run_limit_[b] = std::max(longest_run[b] + 1, MIN_SKIPPED_RUN);

  // Breadth-first renumbering gives each state's edges one contiguous, sorted run, and puts
  // every state after the states its failure link can point to.
  const std::size_t states = byte_of.size();
  std::vector<uint32_t> order;  // new number -> trie node
  order.reserve(states);
  order.push_back(0);
  std::vector<uint32_t> renumbered(states, 0);
  edge_begin_.reserve(states + 1);
  // Every state but the root has exactly one incoming trie edge, hence states - 1 edges.
  edge_byte_.reserve(states - 1);
  edge_target_.reserve(states - 1);
  // order doubles as the queue: add appends to it while the loop is reading it, so it must be
  // indexed, not iterated.
  for (std::size_t at = 0; at < order.size(); ++at) {
    const uint32_t node = order[at];
    edge_begin_.push_back(static_cast<uint32_t>(edge_byte_.size()));
    auto add = [&](uint32_t c) {
      renumbered[c] = static_cast<uint32_t>(order.size());
      order.push_back(c);
      edge_byte_.push_back(byte_of[c]);
      edge_target_.push_back(renumbered[c]);
    };
    if (node == 0) {
      for (const uint32_t c : root_child)
        if (c != NONE) add(c);
    } else {
      for (uint32_t c = first_child[node]; c != NONE; c = next_sibling[c]) add(c);
    }
  }
  // A closing bound, so that edge_begin_[s + 1] is valid for the last state too.
  edge_begin_.push_back(static_cast<uint32_t>(edge_byte_.size()));

  unsigned starts = 0;
  for (unsigned b = 0; b < 256; ++b) {
    // next() ends its failure walk in root_next_, so this must be filled before the links are
    // computed below.
    root_next_[b] = root_child[b] == NONE ? ROOT : renumbered[root_child[b]];
    if (root_child[b] != NONE) {
      ++starts;
      single_start_ = static_cast<int>(b);
    }
  }
  if (starts != 1) single_start_ = -1;
  fail_.assign(states, ROOT);
  first_output_.assign(states, NO_OUTPUT);
  for (std::size_t s = 0; s < states; ++s) {
    const uint32_t pattern = terminal_of[order[s]];
    if (pattern == NONE) continue;
    first_output_[s] = static_cast<uint32_t>(terminal_pattern_.size());
    terminal_pattern_.push_back(pattern);
  }
  next_output_.assign(terminal_pattern_.size(), NO_OUTPUT);
  for (uint32_t s = 0; s < states; ++s) {
    for (uint32_t e = edge_begin_[s]; e < edge_begin_[s + 1]; ++e) {
      const uint32_t c = edge_target_[e];
      // Children of the root are a special case: next(ROOT, byte) would return the child itself,
      // and a state failing to itself would loop forever.
      const uint32_t f = s == ROOT ? ROOT : next(fail_[s], edge_byte_[e]);
      fail_[c] = f;
      // f is shallower than c, so its output chain is already complete. With "she" and "he", the
      // state for "she" fails to "he" and its terminal is chained to that of "he"; a state with no
      // terminal of its own borrows f's chain whole.
      if (first_output_[c] == NO_OUTPUT)
        first_output_[c] = first_output_[f];
      else
        next_output_[first_output_[c]] = first_output_[f];
    }
  }

  // The full table, when it is small. Breadth-first order puts every state's failure target
  // before it, so its row is complete when the state's own row is filled from it.
  unsigned char representative[256] = {};
  for (const unsigned char b : edge_byte_) {
    if (byte_class_[b] != 0) continue;
    // Numbering starts at 1, which leaves 0 to mean both "not seen yet" here and "in no pattern"
    // in the finished map.
    byte_class_[b] = static_cast<unsigned char>(class_count_);
    representative[class_count_] = b;
    ++class_count_;
    if (class_count_ == 256) break;  // every byte value but one occurs: no table
  }
  if (class_count_ == 256 || states * class_count_ > max_table_entries) {
    class_count_ = 1;
    std::fill(std::begin(byte_class_), std::end(byte_class_), 0);
    return;
  }
  const uint32_t width = class_count_;
  dense_.assign(states * width, 0);
  auto entry = [&](uint32_t target) {
    // Targets are stored already multiplied by the width: with width 5, state 3 becomes 15, or
    // 0x8000000F when patterns end there.
    return target * width | (first_output_[target] != NO_OUTPUT ? HAS_OUTPUT : 0);
  };
  for (uint32_t c = 0; c < width; ++c)
    dense_[c] = entry(c == 0 ? ROOT : root_next_[representative[c]]);
  for (uint32_t s = 1; s < states; ++s) {
    const uint32_t* fallback = &dense_[std::size_t{fail_[s]} * width];
    uint32_t* row = &dense_[std::size_t{s} * width];
    // Start from the failure state's answers, then let the state's own edges override them.
    for (uint32_t c = 0; c < width; ++c) row[c] = fallback[c];
    for (uint32_t e = edge_begin_[s]; e < edge_begin_[s + 1]; ++e)
      row[byte_class_[edge_byte_[e]]] = entry(edge_target_[e]);
  }
}

}  // namespace pellor_tessel::scan
