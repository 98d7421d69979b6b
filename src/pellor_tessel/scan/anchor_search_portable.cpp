// The portable anchor engine: a filter over fixed-length windows, looked at every few bytes.
//
// Every anchor of at least WINDOW bytes is found through its WINDOW-byte windows. The block is
// sampled every `step` bytes, step being the shortest such anchor's length - WINDOW + 1: any
// occurrence of an anchor then covers exactly one sampled position with one of its first
// `step` windows, so each anchor registers just those windows, each with its offset. A sampled
// window is tested against a bit table sized to stay in the first-level cache; on a set bit the
// exact window is looked up among the registered ones, and each anchor registered under it is
// compared in full where the window places it. Preparing all this is a few passes over the
// anchors, with no compilation step.
//
// Anchors shorter than WINDOW, and anchors that would put more than MAX_WINDOW_SHARERS entries
// under one window (data that repeats such a window at every sampled position would make each
// of them a candidate there), are searched by an automaton over their whole bytes instead.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "pellor_tessel/scan/aho_corasick.hpp"
#include "pellor_tessel/scan/anchor_search.hpp"

namespace pellor_tessel::scan {
namespace {

constexpr std::size_t WINDOW = 4;
constexpr uint32_t MAX_WINDOW_SHARERS = 8;
static_assert(MAX_WINDOW_SHARERS < 256, "a slot counts its entries in 8 bits");
// The bit table: 2^FILTER_WORD_BITS words of 64 bits (32 KiB, the size of a first-level data
// cache); a window sets two bits of one word, chosen by its hash, so a sample costs one load
// and a window that was not registered passes only when both its bits were set by others.
constexpr unsigned FILTER_WORD_BITS = 12;
// Entries are addressed with 24 bits in a slot.
constexpr std::size_t MAX_ENTRIES = (std::size_t{1} << 24) - 1;

uint32_t load_window(const unsigned char* at) {
  uint32_t value;
  std::memcpy(&value, at, WINDOW);
  return value;
}

// Spreads a window's bits upwards; tables take their index from the top bits.
uint32_t mix(uint32_t value) {
  return value * 0x9E3779B1u;
}

// The filter word of a window (top bits of another hash) and its two bits in it (low bits).
struct FilterProbe {
  std::size_t word;
  uint64_t bits;
};
FilterProbe filter_probe(uint32_t window) {
  const uint64_t h = uint64_t{window} * 0x9E3779B97F4A7C15ull;
  return {static_cast<std::size_t>(h >> (64 - FILTER_WORD_BITS)),
          (uint64_t{1} << (h & 63)) | (uint64_t{1} << ((h >> 6) & 63))};
}

unsigned bits_for(std::size_t count) {
  return static_cast<unsigned>(std::bit_width(std::max<std::size_t>(count, 1) - 1));
}

class FilterAnchorSearch final : public AnchorSearch {
 public:
  explicit FilterAnchorSearch(const std::vector<std::string_view>& anchors) : anchors_(anchors) {
    std::size_t shortest = SIZE_MAX;
    for (const std::string_view anchor : anchors)
      if (anchor.size() >= WINDOW) shortest = std::min(shortest, anchor.size());
    std::vector<uint32_t> rest;
    if (shortest != SIZE_MAX) {
      step_ = shortest - WINDOW + 1;
      build(rest);
    } else {
      for (uint32_t a = 0; a < anchors.size(); ++a) rest.push_back(a);
    }
    if (!rest.empty()) {
      std::vector<std::string_view> patterns;
      patterns.reserve(rest.size());
      for (const uint32_t a : rest) patterns.push_back(anchors[a]);
      rest_.emplace(patterns);
      rest_anchor_ = std::move(rest);
    }
  }

  std::unique_ptr<Scratch> make_scratch() const override { return std::make_unique<Scratch>(); }

  void scan(const unsigned char* data, std::size_t n, Scratch&, AnchorCallback on_hit,
            void* context) const override {
    if (step_ != 0 && n >= WINDOW && !sample(data, n, on_hit, context)) return;
    if (!rest_) return;
    rest_->run(AhoCorasick::ROOT, data, n, [&](uint32_t pattern, std::size_t end) {
      switch (on_hit(rest_anchor_[pattern], end, context)) {
        case AnchorHit::Continue:
          return AhoCorasick::Visit::Next;
        case AnchorHit::SkipShorter:
          return AhoCorasick::Visit::Skip;
        case AnchorHit::Stop:
          break;
      }
      return AhoCorasick::Visit::Stop;
    });
  }

 private:
  struct Slot {
    uint32_t window;
    uint32_t span;  // first entry << 8 | entry count; EMPTY when unused
  };
  struct Entry {
    uint32_t anchor;
    uint32_t offset;  // where the window starts inside the anchor
  };
  static constexpr uint32_t EMPTY = UINT32_MAX;

  // Registers the first step_ windows of every anchor that has them, unless that would crowd
  // a window; the others are appended to rest.
  void build(std::vector<uint32_t>& rest) {
    std::size_t windows = 0;
    for (const std::string_view anchor : anchors_)
      if (anchor.size() >= WINDOW) windows += step_;
    const unsigned slot_bits = std::max(4u, bits_for(2 * windows));
    slot_shift_ = 32 - slot_bits;
    slots_.assign(std::size_t{1} << slot_bits, Slot{0, EMPTY});
    // Counting pass: slot_of remembers each accepted window's slot for the filling pass.
    std::vector<uint32_t> slot_of;
    slot_of.reserve(windows);
    std::vector<uint32_t> accepted;
    accepted.reserve(anchors_.size());
    for (uint32_t a = 0; a < anchors_.size(); ++a) {
      const std::string_view anchor = anchors_[a];
      if (anchor.size() < WINDOW || slot_of.size() + step_ > MAX_ENTRIES) {
        rest.push_back(a);
        continue;
      }
      const auto* bytes = reinterpret_cast<const unsigned char*>(anchor.data());
      const std::size_t mark = slot_of.size();
      bool crowded = false;
      for (std::size_t k = 0; k < step_ && !crowded; ++k) {
        Slot& slot = slots_[find_or_add(load_window(bytes + k))];
        if (slot.span == MAX_WINDOW_SHARERS) {
          crowded = true;
        } else {
          ++slot.span;
          slot_of.push_back(static_cast<uint32_t>(&slot - slots_.data()));
        }
      }
      if (crowded) {
        for (std::size_t i = mark; i < slot_of.size(); ++i) --slots_[slot_of[i]].span;
        slot_of.resize(mark);
        rest.push_back(a);
      } else {
        accepted.push_back(a);
      }
    }
    if (accepted.empty()) {
      step_ = 0;
      slots_.clear();
      return;
    }
    uint32_t first = 0;
    for (Slot& slot : slots_) {
      if (slot.span == EMPTY) continue;
      const uint32_t count = slot.span;
      slot.span = first << 8;  // the count is rebuilt while filling
      first += count;
    }
    entries_.resize(first);
    filter_.assign(std::size_t{1} << FILTER_WORD_BITS, 0);
    std::size_t next = 0;
    for (const uint32_t a : accepted) {
      for (uint32_t k = 0; k < step_; ++k) {
        Slot& slot = slots_[slot_of[next++]];
        entries_[(slot.span >> 8) + (slot.span & 0xFF)] = Entry{a, k};
        ++slot.span;
        const FilterProbe probe = filter_probe(slot.window);
        filter_[probe.word] |= probe.bits;
      }
    }
  }

  std::size_t find_or_add(uint32_t window) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix(window) >> slot_shift_;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.span == EMPTY) {
        slot = Slot{window, 0};
        return i;
      }
      if (slot.window == window) return i;
    }
  }

  const Slot* find(uint32_t window) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix(window) >> slot_shift_;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.span == EMPTY) return nullptr;
      if (slot.window == window) return &slot;
    }
  }

  bool maybe_registered(uint32_t window) const {
    const FilterProbe probe = filter_probe(window);
    return (filter_[probe.word] & probe.bits) == probe.bits;
  }

  // Compares every anchor registered under the window sampled at `at`; false when the
  // callback asks to stop.
  bool candidates(const unsigned char* data, std::size_t n, std::size_t at, uint32_t window,
                  AnchorCallback on_hit, void* context) const {
    const Slot* slot = find(window);
    if (!slot) return true;
    const Entry* entry = entries_.data() + (slot->span >> 8);
    for (const Entry* end = entry + (slot->span & 0xFF); entry != end; ++entry) {
      if (at < entry->offset) continue;
      const std::size_t start = at - entry->offset;
      const std::string_view anchor = anchors_[entry->anchor];
      if (anchor.size() > n - start || std::memcmp(data + start, anchor.data(), anchor.size()) != 0)
        continue;
      if (on_hit(entry->anchor, start + anchor.size(), context) == AnchorHit::Stop) return false;
    }
    return true;
  }

  bool sample(const unsigned char* data, std::size_t n, AnchorCallback on_hit,
              void* context) const {
    const std::size_t last = n - WINDOW;
    const std::size_t step = step_;
    std::size_t at = 0;
    // Four samples per round, tested together: nearly every round has no candidate at all.
    for (; at + 3 * step <= last; at += 4 * step) {
      const uint32_t w0 = load_window(data + at), w1 = load_window(data + at + step),
                     w2 = load_window(data + at + 2 * step), w3 = load_window(data + at + 3 * step);
      if (!(maybe_registered(w0) | maybe_registered(w1) | maybe_registered(w2) |
            maybe_registered(w3)))
        continue;
      const uint32_t w[4] = {w0, w1, w2, w3};
      for (std::size_t i = 0; i < 4; ++i)
        if (maybe_registered(w[i]) && !candidates(data, n, at + i * step, w[i], on_hit, context))
          return false;
    }
    for (; at <= last; at += step) {
      const uint32_t w = load_window(data + at);
      if (maybe_registered(w) && !candidates(data, n, at, w, on_hit, context)) return false;
    }
    return true;
  }

  std::vector<std::string_view> anchors_;
  std::size_t step_ = 0;  // 0: no anchor is searched by the filter
  std::vector<uint64_t> filter_;
  unsigned slot_shift_ = 32;
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;  // by slot, in slot order
  std::optional<AhoCorasick> rest_;
  std::vector<uint32_t> rest_anchor_;  // automaton pattern -> anchor
};

}  // namespace

std::unique_ptr<AnchorSearch> make_portable_anchor_search(
    const std::vector<std::string_view>& anchors, const std::vector<char>&) {
  // Reporting every occurrence of a once-anchor is allowed; the caller skips what it settled.
  return std::make_unique<FilterAnchorSearch>(anchors);
}

}  // namespace pellor_tessel::scan
