#include "pellor_tessel/scan/matcher.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "pellor_tessel/scan/aho_corasick.hpp"
#include "pellor_tessel/scan/anchor_search.hpp"
#include "pellor_tessel/scan/sha256.hpp"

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

// Counts the bytes equal to b just before data[at], at most `most` of them.
std::size_t run_before(const unsigned char* data, std::size_t at, std::size_t most,
                       unsigned char b) {
  using Bytes16 = unsigned char __attribute__((vector_size(16)));
  const std::size_t stop = at > most ? at - most : 0;
  std::size_t i = at;
  for (; i - stop >= 16; i -= 16) {
    Bytes16 bytes;
    std::memcpy(&bytes, data + i - 16, sizeof bytes);
    const auto differ = bytes != b;
    uint64_t halves[2];
    std::memcpy(halves, &differ, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  while (i > stop && data[i - 1] == b) --i;
  return at - i;
}

// The length of the run of equal bytes at the start of text, and at its end.
std::size_t leading_run(std::string_view text) {
  const std::size_t other = text.find_first_not_of(text.front());
  return other == std::string_view::npos ? text.size() : other;
}
std::size_t trailing_run(std::string_view text) {
  const std::size_t other = text.find_last_not_of(text.back());
  return other == std::string_view::npos ? text.size() : text.size() - 1 - other;
}

}  // namespace

// A literal that begins (or ends) with a run of one byte longer than RUN_KEPT is searched by
// the text that keeps RUN_KEPT bytes of that run: a^k b by aaab, with k - 3 more a's to count
// before each occurrence. All the literals that share such a text are found through one
// anchor, and each occurrence costs one count of the run, however many of them there are and
// however long their runs: otherwise every one of them would crowd the few windows such
// literals have (aaab and aaaa) or fall to the automaton, and a file of runs would pass the
// filter at every byte. Only literals whose cut text fits an anchor are cut, so every cut text
// is found through an anchor of its own.
constexpr std::size_t RUN_KEPT = 3;

struct LiteralMatcher::Impl {
  struct Entry {
    uint32_t text;    // the searched text found through the anchor
    uint32_t offset;  // where the anchor starts inside it
  };
  struct Anchor {
    uint32_t length = 0;
    bool confirm = false;  // some entry is longer than its anchor
    // Whether a settled occurrence of this (whole-text) anchor lets the shorter anchors ending
    // at the same place be skipped: not when one of them counts runs around itself, which
    // differ from one occurrence to the next.
    bool skip_shorter = true;
    uint32_t count = 0;
    Entry entries[MAX_ANCHOR_SHARERS];
    const Entry* begin() const { return entries; }
    const Entry* end() const { return entries + count; }
  };
  // A distinct literal as one searched text finds it: with `extra` more copies of the text's
  // first byte before the occurrence (a prefix member) or of its last byte after it (a suffix
  // member). A literal searched as it stands is a prefix member with extra 0.
  struct Member {
    uint32_t extra;
    uint32_t distinct;
  };
  // The members of a text that counts runs: [prefix_begin, suffix_begin) are prefix members,
  // [suffix_begin, end) suffix members, each list by increasing extra (so that the members
  // found at an occurrence are the next ones of each list).
  struct Group {
    uint32_t prefix_begin;
    uint32_t suffix_begin;
    uint32_t end;
  };
  static constexpr uint32_t NO_GROUP = UINT32_MAX;

  std::vector<std::string> literals;
  std::size_t max_length = 0;
  // Identical literals are searched once: distinct[d] views the first of them, and owners
  // [owner_begin[d], owner_begin[d + 1]) lists the indices of all of them.
  std::vector<std::string_view> distinct;
  std::vector<uint32_t> owner_begin;
  std::vector<uint32_t> owners;
  // The searched texts (views into the literals): a text with one member of extra 0 is plain
  // (text_group NO_GROUP, text_distinct its literal); any other counts runs (its group).
  std::vector<std::string_view> texts;
  std::vector<uint32_t> text_group;
  std::vector<uint32_t> text_distinct;
  std::vector<Group> groups;
  std::vector<Member> members;
  std::vector<Anchor> anchors;
  std::optional<AnchorSearch> search;
  // Texts searched by their whole bytes (plain, all longer than an anchor), as automaton
  // pattern -> text.
  std::optional<AhoCorasick> whole;
  std::vector<uint32_t> whole_text;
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

  void build(Sampling sampling);
  void build_texts();
};

void LiteralMatcher::Impl::build_texts() {
  // Each distinct literal's text and its place in it.
  struct Placed {
    std::string_view text;
    bool suffix;
    uint32_t extra;
  };
  std::vector<Placed> placed(distinct.size());
  for (std::size_t d = 0; d < distinct.size(); ++d) {
    const std::string_view literal = distinct[d];
    placed[d] = Placed{literal, false, 0};
    const std::size_t lead = leading_run(literal);
    if (lead == literal.size()) continue;  // one byte value only: a run
    const std::size_t trail = trailing_run(literal);
    const bool cut_lead = lead > RUN_KEPT && literal.size() - lead + RUN_KEPT <= ANCHOR_BYTES;
    const bool cut_trail = trail > RUN_KEPT && literal.size() - trail + RUN_KEPT <= ANCHOR_BYTES;
    if (cut_lead && (!cut_trail || lead >= trail))
      placed[d] =
          Placed{literal.substr(lead - RUN_KEPT), false, static_cast<uint32_t>(lead - RUN_KEPT)};
    else if (cut_trail)
      placed[d] = Placed{literal.substr(0, literal.size() - trail + RUN_KEPT), true,
                         static_cast<uint32_t>(trail - RUN_KEPT)};
  }
  TextIndex text_ids(distinct.size());
  std::vector<uint32_t> text_of(distinct.size());
  std::vector<uint32_t> member_count;
  for (std::size_t d = 0; d < distinct.size(); ++d) {
    const auto id = static_cast<uint32_t>(texts.size());
    text_of[d] = text_ids.find_or_add(placed[d].text, id);
    if (text_of[d] == id) {
      texts.push_back(placed[d].text);
      member_count.push_back(0);
    }
    ++member_count[text_of[d]];
  }
  text_group.assign(texts.size(), NO_GROUP);
  text_distinct.assign(texts.size(), 0);
  std::vector<std::vector<uint32_t>> of_text;  // the members of each text with a group
  for (std::size_t d = 0; d < distinct.size(); ++d) {
    const uint32_t t = text_of[d];
    if (member_count[t] == 1 && placed[d].extra == 0) {
      text_distinct[t] = static_cast<uint32_t>(d);
      continue;
    }
    if (text_group[t] == NO_GROUP) {
      text_group[t] = static_cast<uint32_t>(of_text.size());
      of_text.emplace_back();
    }
    of_text[text_group[t]].push_back(static_cast<uint32_t>(d));
  }
  for (std::vector<uint32_t>& list : of_text) {
    // Prefix members first, each kind by increasing extra.
    std::sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) {
      return placed[a].suffix != placed[b].suffix ? placed[b].suffix
                                                  : placed[a].extra < placed[b].extra;
    });
    Group group{static_cast<uint32_t>(members.size()), 0, 0};
    for (const uint32_t d : list) {
      if (!placed[d].suffix) group.suffix_begin = static_cast<uint32_t>(members.size() + 1);
      members.push_back(Member{placed[d].extra, d});
    }
    if (group.suffix_begin == 0) group.suffix_begin = group.prefix_begin;
    group.end = static_cast<uint32_t>(members.size());
    groups.push_back(group);
  }
}

void LiteralMatcher::Impl::build(Sampling sampling) {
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
  build_texts();

  TextIndex anchor_ids(texts.size());
  anchors.reserve(texts.size());
  std::vector<std::string_view> anchor_texts, anchor_sources;
  anchor_texts.reserve(texts.size());
  anchor_sources.reserve(texts.size());
  auto add_entry = [&](std::string_view anchor, uint32_t t, std::size_t offset) {
    const auto id = anchor_ids.find_or_add(anchor, static_cast<uint32_t>(anchors.size()));
    if (id == anchors.size()) {
      anchors.push_back(Anchor{static_cast<uint32_t>(anchor.size()), false, true, 0, {}});
      anchor_texts.push_back(anchor);
      anchor_sources.push_back(texts[t]);
    }
    Anchor& a = anchors[id];
    a.entries[a.count++] = Entry{t, static_cast<uint32_t>(offset)};
    if (texts[t].size() != anchor.size()) a.confirm = true;
  };
  auto sharers = [&](std::string_view anchor) -> std::size_t {
    const uint32_t id = anchor_ids.find(anchor);
    return id == TextIndex::NONE ? 0 : anchors[id].count;
  };
  // Short texts have no choice of anchor, so they go first (every text that counts runs is
  // one of them).
  for (uint32_t t = 0; t < texts.size(); ++t)
    if (texts[t].size() <= ANCHOR_BYTES) add_entry(texts[t], t, 0);
  std::vector<std::string_view> whole_texts;
  for (uint32_t t = 0; t < texts.size(); ++t) {
    const std::string_view text = texts[t];
    if (text.size() <= ANCHOR_BYTES) continue;
    AnchorCandidates candidates(text);
    bool placed = false;
    for (std::size_t start = candidates.next(); start != AnchorCandidates::npos;
         start = candidates.next()) {
      const std::string_view window = text.substr(start, ANCHOR_BYTES);
      if (sharers(window) >= MAX_ANCHOR_SHARERS || !candidates.usable(start)) continue;
      add_entry(window, t, start);
      placed = true;
      break;
    }
    if (placed) continue;
    if (is_run(text)) {
      runs.push_back(Run{static_cast<uint32_t>(text.size()), text_distinct[t]});
    } else {
      whole_texts.push_back(text);
      whole_text.push_back(t);
    }
  }
  if (!whole_texts.empty()) whole.emplace(whole_texts);
  if (!groups.empty()) {
    // A settled whole-text anchor lets the shorter ones ending with it be skipped unless one
    // of them counts runs.
    for (Anchor& anchor : anchors) {
      if (anchor.confirm) continue;
      const std::string_view text = texts[anchor.entries[0].text];
      for (std::size_t cut = 1; cut < text.size() && anchor.skip_shorter; ++cut) {
        const uint32_t id = anchor_ids.find(text.substr(cut));
        if (id == TextIndex::NONE) continue;
        for (const Entry& entry : anchors[id])
          if (text_group[entry.text] != NO_GROUP) anchor.skip_shorter = false;
      }
    }
  }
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

  search.emplace(anchor_texts, anchor_sources, sampling);
}

LiteralMatcher::LiteralMatcher(std::vector<std::string> literals, Sampling sampling)
    : impl_(std::make_unique<Impl>()) {
  impl_->literals = std::move(literals);
  impl_->build(sampling);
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
bool LiteralMatcher::wide_sampling() const {
  return impl_->search->wide();
}
std::size_t LiteralMatcher::whole_literal_count() const {
  return impl_->whole_text.size() + impl_->runs.size();
}

LiteralMatcher::Stream::Stream(const LiteralMatcher& matcher, std::size_t chunk_bytes)
    : matcher_(&matcher),
      chunk_bytes_(chunk_bytes),
      keep_max_(matcher.max_length() > 1 ? matcher.max_length() - 1 : 0),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(keep_max_ + chunk_bytes)),
      matched_(matcher.count(), 0),
      settled_(matcher.impl_->texts.size(), 0),
      group_next_(2 * matcher.impl_->groups.size(), 0),
      run_next_(matcher.impl_->run_begin.empty() ? 0 : matcher.impl_->run_begin.size() - 1) {}

LiteralMatcher::Stream::~Stream() = default;

void LiteralMatcher::Stream::reset() {
  const Impl& impl = *matcher_->impl_;
  tail_ = 0;
  std::fill(matched_.begin(), matched_.end(), 0);
  std::fill(settled_.begin(), settled_.end(), 0);
  for (std::size_t g = 0; g < impl.groups.size(); ++g) {
    group_next_[2 * g] = impl.groups[g].prefix_begin;
    group_next_[2 * g + 1] = impl.groups[g].suffix_begin;
  }
  matched_count_ = 0;
  whole_state_ = AhoCorasick::ROOT;
  run_length_ = 0;
  for (std::size_t k = 0; k < run_next_.size(); ++k) run_next_[k] = impl.run_begin[k];
}

unsigned char* LiteralMatcher::Stream::chunk_buffer() {
  return buffer_.get() + tail_;
}

void LiteralMatcher::Stream::mark(uint32_t d) {
  const Impl& impl = *matcher_->impl_;
  for (uint32_t k = impl.owner_begin[d]; k < impl.owner_begin[d + 1]; ++k)
    matched_[impl.owners[k]] = 1;
  matched_count_ += impl.owner_begin[d + 1] - impl.owner_begin[d];
}

void LiteralMatcher::Stream::found(uint32_t t, std::size_t start, std::size_t end,
                                   std::size_t size) {
  // An occurrence of text t at [start, end) of the window of `size` bytes, whose first tail_
  // bytes were carried over from the chunk before.
  const Impl& impl = *matcher_->impl_;
  const uint32_t g = impl.text_group[t];
  if (g == Impl::NO_GROUP) {
    mark(impl.text_distinct[t]);
    settled_[t] = 1;
    return;
  }
  const Impl::Group& group = impl.groups[g];
  const std::string_view text = impl.texts[t];
  const unsigned char* window = buffer_.get();
  uint32_t& prefix_next = group_next_[2 * g];
  uint32_t& suffix_next = group_next_[2 * g + 1];
  // The run before the occurrence, counted as far as the member with the longest run needs;
  // an occurrence ending in the carried tail was judged with the chunk before. Each count
  // goes back over one run of the data, which only this occurrence of the text can end.
  if (prefix_next < group.suffix_begin && end > tail_) {
    const std::size_t most = impl.members[group.suffix_begin - 1].extra;
    const std::size_t run =
        most == 0 ? 0 : run_before(window, start, most, static_cast<unsigned char>(text.front()));
    for (; prefix_next < group.suffix_begin && impl.members[prefix_next].extra <= run;
         ++prefix_next)
      mark(impl.members[prefix_next].distinct);
  }
  // The run after it, within the window: a member whose literal would end beyond the window
  // is judged with the next one, whose carried tail holds this occurrence again.
  if (suffix_next < group.end) {
    const std::size_t most = impl.members[group.end - 1].extra;
    const std::size_t run =
        run_end(window, end, std::min(size, end + most), static_cast<unsigned char>(text.back())) -
        end;
    for (; suffix_next < group.end && impl.members[suffix_next].extra <= run; ++suffix_next)
      mark(impl.members[suffix_next].distinct);
  }
  if (prefix_next == group.suffix_begin && suffix_next == group.end) settled_[t] = 1;
}

void LiteralMatcher::Stream::search(std::size_t n, Sha256* digest) {
  if (n == 0) return;
  if (matched_count_ == matched_.size()) {
    if (digest != nullptr) digest->update(buffer_.get() + tail_, n);
    return;
  }
  const Impl& impl = *matcher_->impl_;
  const std::size_t size = tail_ + n;
  // The search state one window needs inside the callbacks.
  struct WindowContext {
    Stream* stream;
    const Impl* impl;
    std::size_t size;
    bool all_matched() const { return stream->matched_count_ == stream->matched_.size(); }
  } context{this, &impl, size};

  // Every occurrence is confirmed in the window of the chunk holding its last byte: the
  // carried tail holds the max_length() - 1 bytes before that chunk, so the occurrence lies
  // wholly inside. Occurrences ending inside the tail were settled with an earlier window.
  auto on_hit = [](unsigned id, std::size_t to, void* raw) -> AnchorHit {
    auto& c = *static_cast<WindowContext*>(raw);
    Stream& stream = *c.stream;
    const Impl::Anchor& anchor = c.impl->anchors[id];
    if (!anchor.confirm && anchor.skip_shorter) {
      // A whole-text anchor met again: its shorter suffixes were reported with it the first
      // time, and their texts need no second look either.
      bool settled = true;
      for (const Impl::Entry& entry : anchor)
        if (!stream.settled_[entry.text]) settled = false;
      if (settled) return AnchorHit::SkipShorter;
    }
    const unsigned char* window = stream.buffer_.get();
    for (const Impl::Entry& entry : anchor) {
      if (stream.settled_[entry.text]) continue;
      const std::string_view text = c.impl->texts[entry.text];
      const std::size_t anchor_start = to - anchor.length;
      if (text.size() == anchor.length) {
        stream.found(entry.text, anchor_start, to, c.size);
        continue;
      }
      if (anchor_start < entry.offset) continue;  // would start before the window
      const std::size_t start = anchor_start - entry.offset;
      const std::size_t end = start + text.size();
      if (end > c.size || end <= stream.tail_) continue;  // settled in another window
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
      // Outward from the anchor: the bytes after it, then those before it backwards.
      const std::size_t after = entry.offset + anchor.length;
      if (std::memcmp(window + to, bytes + after, text.size() - after) != 0) continue;
      if (!equal_backwards(window + start, bytes, entry.offset)) continue;
      stream.found(entry.text, start, end, c.size);
    }
    return c.all_matched() ? AnchorHit::Stop : AnchorHit::Continue;
  };
  impl.search->scan(buffer_.get(), size, on_hit, &context, digest, tail_);

  if (impl.whole && !context.all_matched()) {
    // The automaton carries its own state from chunk to chunk, so it reads only the new bytes.
    whole_state_ =
        impl.whole->run(whole_state_, buffer_.get() + tail_, n, [&](uint32_t pattern, std::size_t) {
          const uint32_t t = impl.whole_text[pattern];
          // Its shorter suffixes were visited when it was first reported.
          if (settled_[t]) return AhoCorasick::Visit::Skip;
          mark(impl.text_distinct[t]);
          settled_[t] = 1;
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
      // The run carried over, if any, ended here (a run of another byte value cut by bytes
      // without run literals must not count on across them). On to the next byte value that
      // has run literals.
      run_length_ = 0;
      if (impl.single_run_byte >= 0) {
        const void* at = std::memchr(data + i, impl.single_run_byte, n - i);
        if (!at) return;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(at) - data);
      } else {
        while (i < n && impl.run_slot[data[i]] == Impl::NO_RUNS) ++i;
        if (i == n) return;
      }
      run_byte_ = data[i];
    }
    const std::size_t start = i;
    i = run_end(data, i, n, run_byte_);
    run_length_ += i - start;
    const uint16_t slot = impl.run_slot[run_byte_];
    for (uint32_t& next = run_next_[slot];
         next < impl.run_begin[slot + 1u] && impl.runs[next].length <= run_length_; ++next)
      mark(impl.runs[next].distinct);
    if (i < n) run_length_ = 0;  // the run ended in this chunk
  }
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
