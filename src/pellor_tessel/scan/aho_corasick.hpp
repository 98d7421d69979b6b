// A multi-pattern automaton over byte strings: every occurrence of every pattern in one pass,
// in time linear in the input plus the occurrences visited. Plain portable code; the scanner
// uses it as its literal search where no faster engine is built in, and for literals whose
// repetitive shape would make confirming short anchors costly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace pellor_tessel::scan {

class AhoCorasick {
 public:
  static constexpr uint32_t ROOT = 0;

  // What a visitor wants after one reported occurrence.
  enum class Visit {
    Next,  // go on with the shorter patterns ending at the same position
    Skip,  // skip the shorter patterns ending here (already dealt with)
    Stop,  // end the run
  };

  // Largest full transition table built by default, in entries (4 MiB).
  static constexpr std::size_t DEFAULT_TABLE_ENTRIES = std::size_t{1} << 20;

  // Builds the automaton; patterns must be non-empty and pairwise distinct (std::invalid_argument
  // otherwise). Pattern i is reported as i. Immutable afterwards; thread-safe to run. When the
  // states times the byte classes fit in max_table_entries it runs on a full table, otherwise
  // it walks edge lists and failure links; both find the same occurrences.
  explicit AhoCorasick(const std::vector<std::string_view>& patterns,
                       std::size_t max_table_entries = DEFAULT_TABLE_ENTRIES);

  std::size_t pattern_count() const { return pattern_lengths_.size(); }
  std::size_t state_count() const { return fail_.size(); }
  std::size_t pattern_length(uint32_t pattern) const { return pattern_lengths_[pattern]; }

  // Runs from `state` over data[0, n) and returns the state reached, so a stream can be fed in
  // pieces. At each position where patterns end, visit(pattern, end) is called for them from
  // the longest to the shortest (end is the offset just past the occurrence in data).
  template <typename Visitor>
  uint32_t run(uint32_t state, const unsigned char* data, std::size_t n, Visitor&& visit) const {
    if (!dense_.empty()) return run_dense(state, data, n, visit);
    for (std::size_t i = 0; i < n; ++i) {
      if (state == ROOT && !skip_to_start(data, n, i)) break;
      state = next(state, data[i]);
      if (first_output_[state] != NO_OUTPUT && !report(state, i + 1, visit)) break;
    }
    return state;
  }

  // Whether the automaton runs on a full transition table (see dense_).
  bool is_dense() const { return !dense_.empty(); }

 private:
  static constexpr uint32_t NO_OUTPUT = UINT32_MAX;
  static constexpr uint32_t NO_STATE = UINT32_MAX;
  // A table entry: the next state's row offset, with this bit set when patterns end there.
  static constexpr uint32_t HAS_OUTPUT = 0x80000000u;

  // At the root: when every pattern begins with the same byte, moves i to its next occurrence;
  // false when there is none left in data[i, n).
  bool skip_to_start(const unsigned char* data, std::size_t n, std::size_t& i) const {
    if (single_start_ < 0) return true;
    const void* at = std::memchr(data + i, single_start_, n - i);
    if (!at) return false;
    i = static_cast<std::size_t>(static_cast<const unsigned char*>(at) - data);
    return true;
  }

  // Visits the patterns ending in state at end, longest first; false when the visitor stops.
  template <typename Visitor>
  bool report(uint32_t state, std::size_t end, Visitor& visit) const {
    for (uint32_t t = first_output_[state]; t != NO_OUTPUT; t = next_output_[t]) {
      const Visit v = visit(terminal_pattern_[t], end);
      if (v == Visit::Skip) break;
      if (v == Visit::Stop) return false;
    }
    return true;
  }

  template <typename Visitor>
  uint32_t run_dense(uint32_t state, const unsigned char* data, std::size_t n,
                     Visitor& visit) const {
    const uint32_t width = class_count_;
    uint32_t row = state * width;
    for (std::size_t i = 0; i < n; ++i) {
      if (row == 0 && !skip_to_start(data, n, i)) break;
      const uint32_t entry = dense_[row + byte_class_[data[i]]];
      row = entry & ~HAS_OUTPUT;
      if ((entry & HAS_OUTPUT) && !report(row / width, i + 1, visit)) break;
    }
    return row / width;
  }

  uint32_t child(uint32_t state, unsigned char byte) const {
    const uint32_t begin = edge_begin_[state], end = edge_begin_[state + 1];
    if (end - begin <= 8) {
      for (uint32_t e = begin; e < end; ++e)
        if (edge_byte_[e] == byte) return edge_target_[e];
      return NO_STATE;
    }
    uint32_t lo = begin, hi = end;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (edge_byte_[mid] < byte)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < end && edge_byte_[lo] == byte ? edge_target_[lo] : NO_STATE;
  }

  uint32_t next(uint32_t state, unsigned char byte) const {
    while (state != ROOT) {
      const uint32_t t = child(state, byte);
      if (t != NO_STATE) return t;
      state = fail_[state];
    }
    return root_next_[byte];
  }

  // States are numbered breadth-first; the edges of state s are [edge_begin_[s],
  // edge_begin_[s + 1]), sorted by byte.
  std::vector<uint32_t> edge_begin_;
  std::vector<unsigned char> edge_byte_;
  std::vector<uint32_t> edge_target_;
  std::vector<uint32_t> fail_;
  uint32_t root_next_[256];
  int single_start_ = -1;  // the first byte of every pattern when they share one
  // Output lists: the first terminal in a state's suffix chain, then terminal by terminal.
  std::vector<uint32_t> first_output_;
  std::vector<uint32_t> next_output_;
  std::vector<uint32_t> terminal_pattern_;
  std::vector<uint32_t> pattern_lengths_;
  // For automata small enough: the next state of every state and byte class, so that a step
  // is one lookup whatever the failure chain (input that keeps falling back, such as long
  // runs of one byte, costs no more than any other). Bytes that occur in no pattern share
  // class 0; every other byte has a class of its own.
  std::vector<uint32_t> dense_;
  unsigned char byte_class_[256] = {};
  uint32_t class_count_ = 1;
};

}  // namespace pellor_tessel::scan
