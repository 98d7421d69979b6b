// A multi-pattern automaton over byte strings: every occurrence of every pattern in one pass,
// in time linear in the input plus the occurrences visited. Plain portable code; the scanner
// uses it as its literal search where no faster engine is built in, and for literals whose
// repetitive shape would make confirming short anchors costly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace pellor_tessel::scan {

// The end of the run of bytes equal to b that begins at i (i itself when data[i] differs),
// sixteen bytes at a time.
inline std::size_t run_end(const unsigned char* data, std::size_t i, std::size_t n,
                           unsigned char b) {
  using Bytes16 = unsigned char __attribute__((vector_size(16)));
  for (; n - i >= 16; i += 16) {
    Bytes16 bytes;
    std::memcpy(&bytes, data + i, sizeof bytes);
    const auto differ = bytes != b;
    uint64_t halves[2];
    std::memcpy(halves, &differ, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  while (i < n && data[i] == b) ++i;
  return i;
}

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
  //
  // Stretches that repeat a few bytes over and over are crossed without a step per byte: a run
  // of one byte once it is longer than any run of that byte in the patterns (and than
  // MIN_SKIPPED_RUN), a stretch of a period p up to MAX_SKIPPED_PERIOD once it is longer than
  // the longest pattern by 3p, up to the longest pattern and p before its end. From there the
  // automaton only repeats the states of the last period, so the patterns ending there, which
  // lie wholly inside the stretch, are reported in that period and not again at each
  // repetition: an occurrence left out has the same pattern reported a whole number of periods
  // before it, and then at least a pattern's length and p from either end of the stretch.
  template <typename Visitor>
  uint32_t run(uint32_t state, const unsigned char* data, std::size_t n, Visitor&& visit) const {
    if (!dense_.empty()) return run_dense(state, data, n, visit);
    Crossing crossing(*this);
    for (std::size_t i = 0; i < n; ++i) {
      if (state == ROOT && !skip_to_start(data, n, i, crossing)) break;
      state = next(state, data[i]);
      if (first_output_[state] != NO_OUTPUT && !report(state, i + 1, visit)) break;
      crossing.step(data, i, n);
    }
    return state;
  }

  // Runs this long are the shortest crossed at once: shorter ones are not worth the test.
  static constexpr uint32_t MIN_SKIPPED_RUN = 16;
  // The longest period of the stretches crossed at once (runs aside).
  static constexpr std::size_t MAX_SKIPPED_PERIOD = 32;

  // Whether the automaton runs on a full transition table (see dense_).
  bool is_dense() const { return !dense_.empty(); }

 private:
  static constexpr uint32_t NO_OUTPUT = UINT32_MAX;
  static constexpr uint32_t NO_STATE = UINT32_MAX;
  // A table entry: the next state's row offset, with this bit set when patterns end there.
  static constexpr uint32_t HAS_OUTPUT = 0x80000000u;

  // Tells when the input has become a stretch the automaton can cross at once (see run), and
  // where it ends. Runs are followed byte by byte; other periods are looked for every
  // CHECK_EVERY bytes, from where the last look left off.
  class Crossing {
   public:
    explicit Crossing(const AhoCorasick& automaton) : automaton_(automaton) {}

    // The bytes before i are no longer known to be one run or stretch.
    void forget() {
      run_length_ = 0;
      run_byte_ = -1;
      period_ = 0;
      until_check_ = CHECK_EVERY;
    }

    // Counts data[i], just stepped over; when the stretch it ends may be crossed, moves i to
    // the last position before the stretch's end at which the automaton is in the state it is
    // in now.
    void step(const unsigned char* data, std::size_t& i, std::size_t n) {
      const unsigned char b = data[i];
      run_length_ = b == run_byte_ ? run_length_ + 1 : 1;
      run_byte_ = b;
      if (run_length_ >= automaton_.run_limit_[b]) {
        i = run_end(data, i + 1, n, b) - 1;
        return;
      }
      // A run is a stretch of every period: the count above crosses it.
      if (--until_check_ == 0) {
        if (run_length_ < 8)
          check_periods(data, i, n);
        else
          until_check_ = CHECK_EVERY;
      }
    }

   private:
    static constexpr uint32_t CHECK_EVERY = 64;

    void check_periods(const unsigned char* data, std::size_t& i, std::size_t n) {
      until_check_ = CHECK_EVERY;
      const std::size_t longest = automaton_.longest_pattern_;
      if (i < MAX_SKIPPED_PERIOD + 7) return;
      uint64_t last;  // the last eight bytes, compared with those p before them
      std::memcpy(&last, data + i - 7, sizeof last);
      for (std::size_t p = 2; p <= MAX_SKIPPED_PERIOD; ++p) {
        uint64_t earlier;
        std::memcpy(&earlier, data + i - 7 - p, sizeof earlier);
        if (earlier != last) continue;
        const std::size_t need = longest + 3 * p;  // bytes of period p ending at i
        if (i + 1 < need) continue;
        // Where the stretch of period p that ends at i begins, as far back as needed: from the
        // last look when that one found the same stretch, otherwise from here.
        std::size_t from = i + 1;
        if (period_ == p && periodic(data, checked_, i + 1, p)) from = start_;
        if (from == i + 1 || i + 1 - from < need) from = stretch_start(data, from, p, i + 1 - need);
        period_ = p;
        start_ = from;
        checked_ = i + 1;
        if (i + 1 - from < need) return;
        std::size_t end = i + 1;
        while (n - end >= 64 && std::memcmp(data + end, data + end - p, 64) == 0) end += 64;
        while (end < n && data[end] == data[end - p]) ++end;
        // Resume a whole number of periods on, and the longest pattern and p before the end.
        if (end - (i + 1) < longest + 2 * p) return;
        i += (end - longest - p - 1 - i) / p * p;
        forget();
        return;
      }
      period_ = 0;
    }

    // Whether data[from, to) continues the period p of the bytes before it.
    static bool periodic(const unsigned char* data, std::size_t from, std::size_t to,
                         std::size_t p) {
      return from >= p && std::memcmp(data + from, data + from - p, to - from) == 0;
    }

    // The start of the stretch of period p that ends at `at` (exclusive), looked for back to
    // `floor` at least.
    static std::size_t stretch_start(const unsigned char* data, std::size_t at, std::size_t p,
                                     std::size_t floor) {
      std::size_t j = at;
      while (j > p && j > floor && data[j - 1] == data[j - 1 - p]) --j;
      return j - std::min(j, p);
    }

    const AhoCorasick& automaton_;
    uint32_t run_length_ = 0;
    int run_byte_ = -1;
    std::size_t period_ = 0;   // of the stretch the last look found, 0 for none
    std::size_t start_ = 0;    // where that stretch began
    std::size_t checked_ = 0;  // and how far it was checked
    uint32_t until_check_ = CHECK_EVERY;
  };

  // At the root: when every pattern begins with the same byte, moves i to its next occurrence;
  // false when there is none left in data[i, n).
  bool skip_to_start(const unsigned char* data, std::size_t n, std::size_t& i,
                     Crossing& crossing) const {
    if (single_start_ < 0) return true;
    const void* at = std::memchr(data + i, single_start_, n - i);
    if (!at) return false;
    const std::size_t found =
        static_cast<std::size_t>(static_cast<const unsigned char*>(at) - data);
    if (found != i) crossing.forget();
    i = found;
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
    Crossing crossing(*this);
    for (std::size_t i = 0; i < n; ++i) {
      if (row == 0 && !skip_to_start(data, n, i, crossing)) break;
      const uint32_t entry = dense_[row + byte_class_[data[i]]];
      row = entry & ~HAS_OUTPUT;
      if ((entry & HAS_OUTPUT) && !report(row / width, i + 1, visit)) break;
      crossing.step(data, i, n);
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
  // Per byte value: the shortest run of it after which the state no longer changes (one more
  // than its longest run in any pattern, at least MIN_SKIPPED_RUN). Past the longest run of a
  // byte in the patterns, the longest suffix of the input that begins some pattern is a run of
  // that byte, whatever came before the run.
  uint32_t run_limit_[256];
  std::size_t longest_pattern_ = 0;
  // For automata small enough: the next state of every state and byte class, so that a step
  // is one lookup whatever the failure chain (input that keeps falling back, such as long
  // runs of one byte, costs no more than any other). Bytes that occur in no pattern share
  // class 0; every other byte has a class of its own.
  std::vector<uint32_t> dense_;
  unsigned char byte_class_[256] = {};
  uint32_t class_count_ = 1;
};

}  // namespace pellor_tessel::scan
