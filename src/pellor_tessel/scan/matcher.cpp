#include "pellor_tessel/scan/matcher.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "pellor_tessel/scan/aho_corasick.hpp"
#include "pellor_tessel/scan/anchor_search.hpp"

namespace pellor_tessel::scan {
namespace {

// Literals longer than this are found through one window of this many bytes: 32 bytes keep
// chance hits on real data negligible and leave the anchor search room to sample.
constexpr std::size_t ANCHOR_BYTES = 32;
// An anchor repeating with a shorter period could hit at almost every byte of a crafted file.
constexpr std::size_t MIN_ANCHOR_PERIOD = 8;
// A window with this many distinct bytes is taken without looking further.
constexpr unsigned GOOD_ANCHOR_DISTINCT = 24;
// Literals that must share one anchor are each confirmed at every hit; more than this many
// are searched by their whole bytes instead.
constexpr std::size_t MAX_ANCHOR_SHARERS = 4;

std::size_t smallest_period(std::string_view w) {
  // Longest proper border by the prefix function; the period is the length minus it.
  std::size_t border[ANCHOR_BYTES] = {};
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::size_t k = border[i - 1];
    while (k > 0 && w[i] != w[k]) k = border[k - 1];
    if (w[i] == w[k]) ++k;
    border[i] = k;
  }
  return w.size() - border[w.size() - 1];
}

// Candidate anchor windows of one literal, best first: the fast path looks at windows from
// the end and settles for the first varied one; only when that one cannot serve are all
// windows ranked (by distinct bytes, then later first) and counted for repeats.
class AnchorCandidates {
 public:
  explicit AnchorCandidates(std::string_view literal) : literal_(literal) {
    uint8_t counts[256] = {};  // a window holds at most ANCHOR_BYTES of each byte
    unsigned distinct = 0;
    const std::size_t last = literal.size() - ANCHOR_BYTES;
    for (std::size_t i = 0; i < ANCHOR_BYTES; ++i)
      if (counts[static_cast<unsigned char>(literal[last + i])]++ == 0) ++distinct;
    first_ = last;
    unsigned best = distinct;
    for (std::size_t start = last; start-- > 0 && best < GOOD_ANCHOR_DISTINCT;) {
      if (--counts[static_cast<unsigned char>(literal[start + ANCHOR_BYTES])] == 0) --distinct;
      if (counts[static_cast<unsigned char>(literal[start])]++ == 0) ++distinct;
      if (distinct > best) {
        best = distinct;
        first_ = start;
      }
    }
    first_distinct_ = best;
  }

  // Whether the window at start occurs only there in the literal and has a long period.
  bool usable(std::size_t start) {
    const std::string_view w = literal_.substr(start, ANCHOR_BYTES);
    // A window of period p holds at most p distinct bytes, so a varied one needs no test.
    const bool varied = start == first_ && first_distinct_ >= MIN_ANCHOR_PERIOD;
    if (!varied && smallest_period(w) < MIN_ANCHOR_PERIOD) return false;
    if (repeats_.empty()) return literal_.find(w) == start && literal_.find(w, start + 1) == npos;
    return repeats_[start] == 1;
  }

  // The next candidate start, or npos when none is left.
  std::size_t next() {
    if (!ranked_) {
      ranked_ = true;
      return first_;
    }
    if (order_.empty()) rank();
    while (at_ < order_.size()) {
      const std::size_t start = order_[at_++];
      if (start != first_) return start;
    }
    return npos;
  }

  static constexpr std::size_t npos = std::string_view::npos;

 private:
  void rank() {
    const std::size_t windows = literal_.size() - ANCHOR_BYTES + 1;
    // Distinct bytes per window, bucketed so that the order needs no sort.
    std::vector<std::vector<uint32_t>> by_distinct(ANCHOR_BYTES + 1);
    unsigned counts[256] = {};
    unsigned distinct = 0;
    for (std::size_t i = 0; i < literal_.size(); ++i) {
      if (counts[static_cast<unsigned char>(literal_[i])]++ == 0) ++distinct;
      if (i >= ANCHOR_BYTES &&
          --counts[static_cast<unsigned char>(literal_[i - ANCHOR_BYTES])] == 0)
        --distinct;
      if (i + 1 >= ANCHOR_BYTES) by_distinct[distinct].push_back(uint32_t(i + 1 - ANCHOR_BYTES));
    }
    for (std::size_t d = ANCHOR_BYTES + 1; d-- > 0;)
      order_.insert(order_.end(), by_distinct[d].rbegin(), by_distinct[d].rend());
    // Repeats by window text, through a hash of each window (a collision only makes a window
    // look repeated, which costs a candidate, never a wrong answer).
    std::vector<uint64_t> hashes(windows);
    std::unordered_map<uint64_t, uint32_t> seen;
    seen.reserve(windows * 2);
    for (std::size_t s = 0; s < windows; ++s) {
      hashes[s] = std::hash<std::string_view>()(literal_.substr(s, ANCHOR_BYTES));
      ++seen[hashes[s]];
    }
    repeats_.resize(windows);
    for (std::size_t s = 0; s < windows; ++s) repeats_[s] = seen[hashes[s]];
  }

  std::string_view literal_;
  std::size_t first_ = 0;
  unsigned first_distinct_ = 0;
  bool ranked_ = false;
  std::vector<uint32_t> order_;
  std::size_t at_ = 0;
  std::vector<uint32_t> repeats_;
};

// Finds equal byte strings among many without hashing all their bytes: the hash takes the
// length and at most 16 bytes from each end, and texts with equal hashes are compared in full.
// An open-addressing table of ids, sized for a known number of texts.
class TextIndex {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;

  explicit TextIndex(std::size_t capacity) {
    std::size_t size = 16;
    while (size < 2 * capacity) size *= 2;
    slots_.assign(size, Slot{{}, NONE});
  }

  // The id of a text added before that equals this one; otherwise adds it under id.
  uint32_t find_or_add(std::string_view text, uint32_t id) {
    Slot& slot = locate(text);
    if (slot.id == NONE) slot = Slot{text, id};
    return slot.id;
  }
  uint32_t find(std::string_view text) { return locate(text).id; }

 private:
  struct Slot {
    std::string_view text;
    uint32_t id;
  };

  static uint64_t hash(std::string_view text) {
    const std::size_t n = text.size();
    uint64_t words[4] = {};
    if (n >= 16) {
      std::memcpy(words, text.data(), 16);
      std::memcpy(words + 2, text.data() + n - 16, 16);
    } else {
      std::memcpy(words, text.data(), n);
    }
    uint64_t h = n * 0x9E3779B97F4A7C15ull;
    for (const uint64_t w : words) h = (h ^ w) * 0xBF58476D1CE4E5B9ull, h ^= h >> 31;
    return h;
  }

  Slot& locate(std::string_view text) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(text) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.id == NONE || slot.text == text) return slot;
    }
  }

  std::vector<Slot> slots_;
};

// Whether a[0, n) equals b[0, n), compared from the last byte backwards: the cost is the
// length of the common suffix, which is what keeps confirmation linear (see the header).
bool equal_backwards(const unsigned char* a, const unsigned char* b, std::size_t n) {
  while (n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    if (x != y) return false;
    n -= 8;
  }
  while (n > 0) {
    --n;
    if (a[n] != b[n]) return false;
  }
  return true;
}

// Whether the literal is one byte value repeated.
bool is_run(std::string_view literal) {
  return literal.find_first_not_of(literal.front()) == std::string_view::npos;
}

// The end of the run of bytes equal to b that begins at i, sixteen bytes at a time.
std::size_t run_end(const unsigned char* data, std::size_t i, std::size_t n, unsigned char b) {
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

}  // namespace

struct LiteralMatcher::Impl {
  struct Entry {
    uint32_t distinct;
    uint32_t offset;  // where the anchor starts inside the literal
  };
  struct Anchor {
    uint32_t length = 0;
    bool confirm = false;  // some entry is longer than its anchor
    uint32_t count = 0;
    Entry entries[MAX_ANCHOR_SHARERS];
    const Entry* begin() const { return entries; }
    const Entry* end() const { return entries + count; }
  };
  std::vector<std::string> literals;
  std::size_t max_length = 0;
  // Identical literals are searched once: distinct[d] views the first of them, and owners
  // [owner_begin[d], owner_begin[d + 1]) lists the indices of all of them.
  std::vector<std::string_view> distinct;
  std::vector<uint32_t> owner_begin;
  std::vector<uint32_t> owners;
  std::vector<Anchor> anchors;
  std::optional<AnchorSearch> search;
  // Literals searched by their whole bytes, as automaton pattern -> distinct literal.
  std::optional<AhoCorasick> whole;
  std::vector<uint32_t> whole_distinct;
  // Long runs of one byte value, found by the length of the runs in the data: the literals of
  // byte value b are runs[run_begin[k], run_begin[k + 1]) for k = run_slot[b], shortest first.
  struct Run {
    uint32_t length;
    uint32_t distinct;
  };
  static constexpr uint16_t NO_RUNS = UINT16_MAX;
  uint16_t run_slot[256];
  std::vector<uint32_t> run_begin;
  std::vector<Run> runs;
  int single_run_byte = -1;  // the one byte value with runs, when there is one

  void build();
};

void LiteralMatcher::Impl::build() {
  TextIndex distinct_ids(literals.size());
  std::vector<uint32_t> distinct_of(literals.size());
  for (std::size_t i = 0; i < literals.size(); ++i) {
    const std::string_view literal = literals[i];
    if (literal.empty()) throw std::invalid_argument("empty literal");
    max_length = std::max(max_length, literal.size());
    const auto id = static_cast<uint32_t>(distinct.size());
    distinct_of[i] = distinct_ids.find_or_add(literal, id);
    if (distinct_of[i] == id) distinct.push_back(literal);
  }
  owner_begin.assign(distinct.size() + 1, 0);
  for (const uint32_t d : distinct_of) ++owner_begin[d + 1];
  for (std::size_t d = 0; d < distinct.size(); ++d) owner_begin[d + 1] += owner_begin[d];
  owners.resize(literals.size());
  {
    std::vector<uint32_t> fill(owner_begin.begin(), owner_begin.end() - 1);
    for (std::size_t i = 0; i < literals.size(); ++i)
      owners[fill[distinct_of[i]]++] = static_cast<uint32_t>(i);
  }

  TextIndex anchor_ids(distinct.size());
  anchors.reserve(distinct.size());
  std::vector<std::string_view> anchor_texts;
  anchor_texts.reserve(distinct.size());
  auto add_entry = [&](std::string_view anchor, uint32_t d, std::size_t offset) {
    const auto id = anchor_ids.find_or_add(anchor, static_cast<uint32_t>(anchors.size()));
    if (id == anchors.size()) {
      anchors.push_back(Anchor{static_cast<uint32_t>(anchor.size()), false, 0, {}});
      anchor_texts.push_back(anchor);
    }
    Anchor& a = anchors[id];
    a.entries[a.count++] = Entry{d, static_cast<uint32_t>(offset)};
    if (distinct[d].size() != anchor.size()) a.confirm = true;
  };
  auto sharers = [&](std::string_view anchor) -> std::size_t {
    const uint32_t id = anchor_ids.find(anchor);
    return id == TextIndex::NONE ? 0 : anchors[id].count;
  };
  // Short literals have no choice of anchor, so they go first.
  for (uint32_t d = 0; d < distinct.size(); ++d)
    if (distinct[d].size() <= ANCHOR_BYTES) add_entry(distinct[d], d, 0);
  std::vector<std::string_view> whole_texts;
  for (uint32_t d = 0; d < distinct.size(); ++d) {
    const std::string_view literal = distinct[d];
    if (literal.size() <= ANCHOR_BYTES) continue;
    AnchorCandidates candidates(literal);
    bool placed = false;
    for (std::size_t start = candidates.next(); start != AnchorCandidates::npos;
         start = candidates.next()) {
      const std::string_view window = literal.substr(start, ANCHOR_BYTES);
      if (sharers(window) >= MAX_ANCHOR_SHARERS || !candidates.usable(start)) continue;
      add_entry(window, d, start);
      placed = true;
      break;
    }
    if (placed) continue;
    if (is_run(literal)) {
      runs.push_back(Run{static_cast<uint32_t>(literal.size()), d});
    } else {
      whole_texts.push_back(literal);
      whole_distinct.push_back(d);
    }
  }
  if (!whole_texts.empty()) whole.emplace(whole_texts);
  // Runs by byte value, then length.
  std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) {
    const auto x = static_cast<unsigned char>(distinct[a.distinct][0]);
    const auto y = static_cast<unsigned char>(distinct[b.distinct][0]);
    return x != y ? x < y : a.length < b.length;
  });
  std::fill(std::begin(run_slot), std::end(run_slot), NO_RUNS);
  for (uint32_t r = 0; r < runs.size(); ++r) {
    const auto byte = static_cast<unsigned char>(distinct[runs[r].distinct][0]);
    if (run_slot[byte] != NO_RUNS) continue;
    run_slot[byte] = static_cast<uint16_t>(run_begin.size());
    run_begin.push_back(r);
    single_run_byte = run_begin.size() == 1 ? byte : -1;
  }
  run_begin.push_back(static_cast<uint32_t>(runs.size()));

  search.emplace(anchor_texts);
}

LiteralMatcher::LiteralMatcher(std::vector<std::string> literals)
    : impl_(std::make_unique<Impl>()) {
  impl_->literals = std::move(literals);
  impl_->build();
}

LiteralMatcher::~LiteralMatcher() = default;
LiteralMatcher::LiteralMatcher(LiteralMatcher&&) noexcept = default;
LiteralMatcher& LiteralMatcher::operator=(LiteralMatcher&&) noexcept = default;

std::size_t LiteralMatcher::count() const {
  return impl_->literals.size();
}
std::size_t LiteralMatcher::max_length() const {
  return impl_->max_length;
}
std::size_t LiteralMatcher::whole_literal_count() const {
  return impl_->whole_distinct.size() + impl_->runs.size();
}

LiteralMatcher::Stream::Stream(const LiteralMatcher& matcher, std::size_t chunk_bytes)
    : matcher_(&matcher),
      chunk_bytes_(chunk_bytes),
      keep_max_(matcher.max_length() > 1 ? matcher.max_length() - 1 : 0),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(keep_max_ + chunk_bytes)),
      matched_(matcher.count(), 0),
      distinct_matched_(matcher.impl_->distinct.size(), 0),
      run_next_(matcher.impl_->run_begin.empty() ? 0 : matcher.impl_->run_begin.size() - 1) {}

LiteralMatcher::Stream::~Stream() = default;

void LiteralMatcher::Stream::reset() {
  tail_ = 0;
  std::fill(matched_.begin(), matched_.end(), 0);
  std::fill(distinct_matched_.begin(), distinct_matched_.end(), 0);
  matched_count_ = 0;
  whole_state_ = AhoCorasick::ROOT;
  run_length_ = 0;
  for (std::size_t k = 0; k < run_next_.size(); ++k) run_next_[k] = matcher_->impl_->run_begin[k];
}

unsigned char* LiteralMatcher::Stream::chunk_buffer() {
  return buffer_.get() + tail_;
}

void LiteralMatcher::Stream::search(std::size_t n) {
  if (n == 0 || matched_count_ == matched_.size()) return;
  const Impl& impl = *matcher_->impl_;
  // The search state one window needs inside the callbacks.
  struct WindowContext {
    const Impl* impl;
    const unsigned char* window;
    std::size_t size;
    std::size_t carried;
    std::vector<char>* matched;
    std::vector<char>* distinct_matched;
    std::size_t* matched_count;

    void mark(uint32_t d) const {
      (*distinct_matched)[d] = 1;
      for (uint32_t k = impl->owner_begin[d]; k < impl->owner_begin[d + 1]; ++k)
        (*matched)[impl->owners[k]] = 1;
      *matched_count += impl->owner_begin[d + 1] - impl->owner_begin[d];
    }
    bool all_matched() const { return *matched_count == matched->size(); }
  } context{&impl, buffer_.get(), tail_ + n, tail_, &matched_, &distinct_matched_, &matched_count_};

  // Every occurrence is confirmed in the window of the chunk holding its last byte: the
  // carried tail holds the max_length() - 1 bytes before that chunk, so the occurrence lies
  // wholly inside. Occurrences ending inside the tail were settled with an earlier window.
  auto on_hit = [](unsigned id, std::size_t to, void* raw) -> AnchorHit {
    auto& c = *static_cast<WindowContext*>(raw);
    const Impl::Anchor& anchor = c.impl->anchors[id];
    if (!anchor.confirm) {
      // A whole-literal anchor met again: its shorter suffixes were reported with it the
      // first time, and their literals need no second look either.
      bool settled = true;
      for (const Impl::Entry& entry : anchor)
        if (!(*c.distinct_matched)[entry.distinct]) settled = false;
      if (settled) return AnchorHit::SkipShorter;
    }
    for (const Impl::Entry& entry : anchor) {
      if ((*c.distinct_matched)[entry.distinct]) continue;
      if (anchor.confirm) {
        const std::string_view literal = c.impl->distinct[entry.distinct];
        const std::size_t anchor_start = to - anchor.length;
        if (anchor_start < entry.offset) continue;  // would start before the window
        const std::size_t start = anchor_start - entry.offset;
        const std::size_t end = start + literal.size();
        if (end > c.size || end <= c.carried) continue;  // settled in another window
        const auto* bytes = reinterpret_cast<const unsigned char*>(literal.data());
        // Outward from the anchor: the bytes after it, then those before it backwards.
        const std::size_t after = entry.offset + anchor.length;
        if (std::memcmp(c.window + to, bytes + after, literal.size() - after) != 0) continue;
        if (!equal_backwards(c.window + start, bytes, entry.offset)) continue;
      }
      c.mark(entry.distinct);
    }
    return c.all_matched() ? AnchorHit::Stop : AnchorHit::Continue;
  };
  impl.search->scan(buffer_.get(), tail_ + n, on_hit, &context);

  if (impl.whole && !context.all_matched()) {
    // The automaton carries its own state from chunk to chunk, so it reads only the new bytes.
    whole_state_ =
        impl.whole->run(whole_state_, buffer_.get() + tail_, n, [&](uint32_t pattern, std::size_t) {
          const uint32_t d = impl.whole_distinct[pattern];
          // Its shorter suffixes were visited when it was first reported.
          if (distinct_matched_[d]) return AhoCorasick::Visit::Skip;
          context.mark(d);
          return context.all_matched() ? AhoCorasick::Visit::Stop : AhoCorasick::Visit::Next;
        });
  }
  if (!impl.runs.empty() && !context.all_matched()) search_runs(buffer_.get() + tail_, n);
}

void LiteralMatcher::Stream::search_runs(const unsigned char* data, std::size_t n) {
  // Like the automaton, the count carries from chunk to chunk and reads only the new bytes.
  const Impl& impl = *matcher_->impl_;
  std::size_t i = 0;
  while (i < n) {
    if (run_length_ == 0 || data[i] != run_byte_) {
      // On to the next byte value that has run literals.
      if (impl.single_run_byte >= 0) {
        const void* at = std::memchr(data + i, impl.single_run_byte, n - i);
        if (!at) break;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(at) - data);
      } else {
        while (i < n && impl.run_slot[data[i]] == Impl::NO_RUNS) ++i;
        if (i == n) break;
      }
      run_byte_ = data[i];
      run_length_ = 0;
    }
    const std::size_t start = i;
    i = run_end(data, i, n, run_byte_);
    run_length_ += i - start;
    const uint16_t slot = impl.run_slot[run_byte_];
    for (uint32_t& next = run_next_[slot];
         next < impl.run_begin[slot + 1u] && impl.runs[next].length <= run_length_; ++next) {
      const uint32_t d = impl.runs[next].distinct;
      distinct_matched_[d] = 1;
      for (uint32_t k = impl.owner_begin[d]; k < impl.owner_begin[d + 1]; ++k)
        matched_[impl.owners[k]] = 1;
      matched_count_ += impl.owner_begin[d + 1] - impl.owner_begin[d];
    }
    if (i < n) run_length_ = 0;  // the run ended in this chunk
  }
  if (i >= n) return;
  run_length_ = 0;  // no byte value with runs before the end
}

void LiteralMatcher::Stream::advance(std::size_t n) {
  if (matched_count_ == matched_.size()) {
    tail_ = 0;  // nothing left to find: no need to carry bytes over
    return;
  }
  const std::size_t size = tail_ + n;
  unsigned char* window = buffer_.get();
  const std::size_t keep = std::min(keep_max_, size);
  if (keep && size > keep) std::memmove(window, window + size - keep, keep);
  tail_ = keep;
}

}  // namespace pellor_tessel::scan
