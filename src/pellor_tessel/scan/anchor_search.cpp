// Anchors of at least WINDOW bytes are found through their WINDOW-byte windows. A tier samples
// the block every `step` bytes: an anchor registered there with `step` consecutive windows
// (offsets j .. j + step - 1) covers a sampled position with exactly one of them wherever it
// occurs. A sampled window is tested against a bit table sized to stay in the first-level
// cache; when its bits are set it is looked up exactly, and the one anchor registered under it
// is compared in full where the window places it. Preparing this is a few passes over the anchors,
// with no compilation step.
//
// The first tier's step is the shortest anchor's length - WINDOW + 1, so for the usual rule sets
// one tier looks at a fifth of the bytes or fewer. A window holds one anchor per tier, so data
// that repeats a window at every sampled position costs one comparison there, whatever the
// rules: an anchor whose windows are taken (or repeat within it) at every start it could use
// moves to a tier with half the step, where it has more starts to choose from. Anchors shorter
// than WINDOW, or with no free start in any tier, are searched by an automaton over their whole
// bytes.
#include "pellor_tessel/scan/anchor_search.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "pellor_tessel/scan/aho_corasick.hpp"
#include "pellor_tessel/scan/sha256.hpp"
#include "pellor_tessel/scan/sha256_instructions.hpp"

// The wide sampling loop needs x86-64 and a compiler that takes target attributes. Not on
// Windows, whose compilers may spill vectors to a stack that is not aligned for them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define PT_WIDE_SAMPLING 1
#include <cpuid.h>
#include <immintrin.h>
// Newer clang takes 512-bit vectors only with evex512 named among the features.
// The SHA instructions too: the loop may take a digest along (taken only where they exist).
#if defined(__clang__) && __clang_major__ >= 18
#define PT_WIDE_TARGET "avx512f,avx512bw,avx512vbmi,evex512," PT_SHA256_TARGET
#else
#define PT_WIDE_TARGET "avx512f,avx512bw,avx512vbmi," PT_SHA256_TARGET
#endif
#else
#define PT_WIDE_SAMPLING 0
#endif

namespace pellor_tessel::scan {
namespace {

constexpr std::size_t WINDOW = 4;
// The bit table: 2^FILTER_BITS bits (32 KiB, the size of a first-level data cache), shared by
// the tiers. A registered window sets two bits of one 64-bit word, all chosen by its hash, so a
// sample costs a multiply and one load, and for the usual rule sets a few windows in a thousand
// that were not registered pass (one bit each would let through ten times as many, and each of
// those costs a lookup in a table that does not fit the cache).
constexpr unsigned FILTER_BITS = 18;
// The most anchors that share one window of the tier that samples every byte, taken only by
// anchors that find no window of their own in any tier: each is compared where the window is
// met, and a window that does not overlap itself is met at most once in four bytes.
constexpr std::size_t MAX_WINDOW_SHARERS = 3;

uint32_t load_window(const unsigned char* at) {
  uint32_t value;
  std::memcpy(&value, at, WINDOW);
  return value;
}

uint64_t load_word(const unsigned char* at) {
  uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Whether a[0, n) equals b[0, n): for the anchors' usual sizes (8 to 32 bytes) by a few
// overlapping words, with no call and one branch.
[[gnu::always_inline]] inline bool same_bytes(const unsigned char* a, const unsigned char* b,
                                              std::size_t n) {
  if (n < 8 || n > 32) return std::memcmp(a, b, n) == 0;
  uint64_t differ = (load_word(a) ^ load_word(b)) | (load_word(a + n - 8) ^ load_word(b + n - 8));
  if (n > 16)
    differ |=
        (load_word(a + 8) ^ load_word(b + 8)) | (load_word(a + n - 16) ^ load_word(b + n - 16));
  return differ == 0;
}

// Whether the window overlaps itself (the same first and last byte, two bytes alternating, or
// one byte four times): it can then occur less than four bytes after itself, at every position
// of a crafted file. A tier that samples that densely takes no such window, so that a file can
// make at most one sample in four a candidate there; a sparser tier meets no window more than
// once a step anyway.
bool overlaps_itself(const unsigned char* w) {
  return w[0] == w[3] || (w[0] == w[2] && w[1] == w[3]);
}

// The windows of an anchor that occur more than once in its source (the text it was taken
// from), by start: bit k for the window at k (anchors are at most 64 bytes here). A repeated
// part such as (abcdefgh)^8 gives a few windows that a file repeating that part meets at every
// period, so at every sample of any tier whose step the period does not divide, and a tier
// that took them from several anchors would meet a candidate at nearly every sample; tiers
// take only windows that occur once in their source (of the windows past the 64th, which are
// not looked at here, only sparse tiers take any).
uint64_t repeated_windows(std::string_view anchor, std::string_view source) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(anchor.data());
  const std::size_t windows = std::min<std::size_t>(anchor.size() - WINDOW + 1, 64);
  // The anchor's windows in a small open-addressing table, with the times each occurs in the
  // source (which holds the anchor, so each at least once).
  struct Slot {
    uint32_t window;
    bool used;
    uint8_t seen;
  };
  Slot table[128] = {};
  const auto slot_of = [&](uint32_t window) -> Slot* {
    for (std::size_t i = (window * 0x9E3779B1u) >> 25;; i = (i + 1) & 127) {
      if (!table[i].used || table[i].window == window) return &table[i];
    }
  };
  for (std::size_t k = 0; k < windows; ++k) {
    Slot* slot = slot_of(load_window(bytes + k));
    *slot = Slot{load_window(bytes + k), true, 0};
  }
  for (std::size_t i = 0; i + WINDOW <= source.size(); ++i) {
    Slot* slot = slot_of(load_window(reinterpret_cast<const unsigned char*>(source.data()) + i));
    if (slot->used && slot->seen < 2) ++slot->seen;
  }
  uint64_t repeated = 0;
  for (std::size_t k = 0; k < windows; ++k)
    if (slot_of(load_window(bytes + k))->seen > 1) repeated |= uint64_t{1} << k;
  return repeated;
}

// The filter word of a window and its two bits there, from the upper bits of a multiplicative
// hash (which depend on all its bytes). Each tier hashes with a multiplier of its own, so that
// a window registered in one tier does not pass the filter in another: a window that a sparse
// tier may take (one that overlaps itself) would otherwise make every sample of a dense tier
// over a file repeating it a lookup.
struct FilterProbe {
  std::size_t word;
  uint64_t bits;
};
constexpr uint64_t TIER_MULTIPLIERS[] = {
    0x9E3779B97F4A7C15ull, 0xD6E8FEB86659FD93ull, 0xC2B2AE3D27D4EB4Full, 0x94D049BB133111EBull,
    0xBF58476D1CE4E5B9ull, 0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull, 0x9FB21C651E98DF25ull};
FilterProbe filter_probe(uint32_t window, uint64_t multiplier) {
  const uint64_t h = uint64_t{window} * multiplier;
  return {static_cast<std::size_t>(h >> (64 - FILTER_BITS + 6)),
          (uint64_t{1} << ((h >> 40) & 63)) | (uint64_t{1} << ((h >> 34) & 63))};
}

// The filter of the wide loop: 32-bit words, the word chosen by the upper bits of one
// multiplicative hash of the window and three bits in it by the upper bits of another, with a
// pair of multipliers for each tier (as above). A gather of sixteen words costs about the same
// whatever the table's size while it stays within the second-level cache, so the table is
// sized to the windows, with at least 64 bits for each (fewer unregistered windows pass, and
// each that does costs a lookup in a window table that does not fit the first-level cache).
constexpr unsigned WIDE_FILTER_MIN_BITS = 15;
constexpr unsigned WIDE_FILTER_MAX_BITS = 19;  // 64 KiB
struct WideHash {
  uint32_t word;  // multiplier choosing the word
  uint32_t bits;  // multiplier choosing the three bits
};
constexpr WideHash WIDE_HASHES[] = {{0x9E3779B1u, 0x85EBCA77u}, {0xC2B2AE3Du, 0x27D4EB2Fu},
                                    {0x165667B1u, 0xD3A2646Du}, {0xFD7046C5u, 0xB55A4F09u},
                                    {0x68E31DA5u, 0x1B873593u}, {0xCC9E2D51u, 0xE6546B65u},
                                    {0x7FEB352Du, 0x846CA68Bu}, {0x94D049BBu, 0xBF58476Du}};
uint32_t wide_filter_bits(uint32_t window, uint32_t multiplier) {
  const uint32_t g = window * multiplier;
  return (uint32_t{1} << (g >> 27)) | (uint32_t{1} << ((g >> 22) & 31)) |
         (uint32_t{1} << ((g >> 17) & 31));
}

#if PT_WIDE_SAMPLING
// Whether the processor has the wide loop's instructions and the system keeps their registers.
bool wide_sampling_supported() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  if ((low & 0xE6) != 0xE6) return false;  // the vector, upper vector and mask registers
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_AVX512F) && (b & bit_AVX512BW) && (c & bit_AVX512VBMI);
}

// Samples data[0, n) at 0, step, 2 step, ... through the wide filter, `lanes` samples at a
// time (their windows' byte offsets from the first in `order`) while 128 bytes are left; calls
// on_pass(at, passed) for the samples from `at` whose bits are all set (bit i of passed: the
// one at at + i step), which answers false to stop. Returns where the samples left begin, or
// SIZE_MAX when stopped. With a digest (whose pending bytes are none), the whole blocks from
// *hashed are added to it as the samples pass them, *hashed moving on, stopped or not. (GCC 12
// takes the intrinsics' own undefined values for uninitialized variables.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <bool Hash, typename OnPass>
__attribute__((target(PT_WIDE_TARGET))) std::size_t sample_wide(
    const unsigned char* data, std::size_t n, std::size_t step, std::size_t lanes,
    const unsigned char* order, const uint32_t* filter, unsigned word_shift, WideHash hash,
    const OnPass on_pass, Sha256* digest, std::size_t* hashed) {
  const __m512i pick = _mm512_loadu_si512(order);
  const auto valid = static_cast<__mmask16>((1u << lanes) - 1);
  const __m512i word_multiplier = _mm512_set1_epi32(static_cast<int>(hash.word));
  const __m512i bits_multiplier = _mm512_set1_epi32(static_cast<int>(hash.bits));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(word_shift));
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i low5 = _mm512_set1_epi32(31);
  const std::size_t advance = lanes * step;
  sha256_instructions::Registers state{};
  std::size_t from = 0;  // the next block to hash
  if constexpr (Hash) {
    state = sha256_instructions::load(digest->state());
    from = *hashed;
  }
  bool stopped = false;
  std::size_t at = 0;
  for (; at + 128 <= n; at += advance) {
    // The rounds of each block wait on the one before, so the samples taken meanwhile cost
    // little more than the blocks alone.
    if constexpr (Hash) sha256_instructions::blocks(state, data, &from, std::min(at + advance, n));
    const __m512i windows = _mm512_permutex2var_epi8(_mm512_loadu_si512(data + at), pick,
                                                     _mm512_loadu_si512(data + at + 64));
    const __m512i word = _mm512_srl_epi32(_mm512_mullo_epi32(windows, word_multiplier), shift);
    const __m512i g = _mm512_mullo_epi32(windows, bits_multiplier);
    const __m512i bits = _mm512_or_si512(
        _mm512_or_si512(_mm512_sllv_epi32(one, _mm512_srli_epi32(g, 27)),
                        _mm512_sllv_epi32(one, _mm512_and_si512(_mm512_srli_epi32(g, 22), low5))),
        _mm512_sllv_epi32(one, _mm512_and_si512(_mm512_srli_epi32(g, 17), low5)));
    const __m512i words =
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), valid, word, filter, 4);
    const __m512i missing = _mm512_andnot_si512(words, bits);
    const __mmask16 passed = _mm512_mask_testn_epi32_mask(valid, missing, missing);
    if (passed != 0 && !on_pass(at, static_cast<unsigned>(passed))) {
      stopped = true;
      break;
    }
  }
  if constexpr (Hash) {
    sha256_instructions::blocks(state, data, &from, n);
    sha256_instructions::store(state, digest->state());
    digest->count_blocks((from - *hashed) / Sha256::BLOCK);
    *hashed = from;
  }
  return stopped ? SIZE_MAX : at;
}
#pragma GCC diagnostic pop
#else
bool wide_sampling_supported() {
  return false;
}
#endif

// The fewest samples a wide step takes at a time; a sparser tier is sampled by the plain loop.
[[maybe_unused]] constexpr std::size_t MIN_WIDE_LANES = 4;

// The registered windows of one tier: an open-addressing table from window to the one anchor
// that uses it there, grown as anchors are placed.
class WindowTable {
 public:
  struct Slot {
    uint32_t window;
    uint32_t anchor;  // EMPTY when unused
    uint32_t offset;  // where the window starts inside the anchor
  };
  static constexpr uint32_t EMPTY = UINT32_MAX;

  // A table that takes `expected` windows without growing.
  explicit WindowTable(std::size_t expected = 0) {
    std::size_t size = 16;
    while (size < 2 * expected) size *= 2;
    resize(size);
  }

  const Slot* find(uint32_t window) const {
    for (std::size_t i = index(window);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.anchor == EMPTY) return nullptr;
      if (slot.window == window) return &slot;
    }
  }

  // Calls visit for each anchor registered under the window (a few may share one), until it
  // returns false; false then.
  template <typename Visit>
  bool each(uint32_t window, Visit&& visit) const {
    for (std::size_t i = index(window);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.anchor == EMPTY) return true;
      if (slot.window == window && !visit(slot)) return false;
    }
  }

  // How many anchors are registered under the window.
  std::size_t count(uint32_t window) const {
    std::size_t n = 0;
    each(window, [&](const Slot&) {
      ++n;
      return true;
    });
    return n;
  }

  void add(uint32_t window, uint32_t anchor, uint32_t offset) {
    if (2 * (used_ + 1) > slots_.size()) resize(2 * slots_.size());
    insert(Slot{window, anchor, offset});
    ++used_;
  }

  std::size_t size() const { return used_; }

  // The table as the search reads it, held by value so that a loop keeps it in registers.
  struct View {
    const Slot* slots;
    std::size_t mask;
    unsigned shift;
    const Slot* find(uint32_t window) const {
      for (std::size_t i = (window * 0x9E3779B1u) >> shift;; i = (i + 1) & mask) {
        if (slots[i].anchor == EMPTY) return nullptr;
        if (slots[i].window == window) return &slots[i];
      }
    }
  };
  View view() const { return View{slots_.data(), mask_, shift_}; }

 private:
  std::size_t index(uint32_t window) const {
    return static_cast<std::size_t>((window * 0x9E3779B1u) >> shift_);
  }
  void insert(const Slot& entry) {
    std::size_t i = index(entry.window);
    while (slots_[i].anchor != EMPTY) i = (i + 1) & mask_;
    slots_[i] = entry;
  }
  void resize(std::size_t size) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size, Slot{0, EMPTY, 0}));
    mask_ = size - 1;
    shift_ = 32 - static_cast<unsigned>(std::countr_zero(size));
    for (const Slot& slot : old)
      if (slot.anchor != EMPTY) insert(slot);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 32;
  std::size_t used_ = 0;
};

}  // namespace

class AnchorSearch::Impl {
 public:
  Impl(const std::vector<std::string_view>& anchors, const std::vector<std::string_view>& sources,
       Sampling sampling)
      : anchors_(anchors), sources_(sources) {
    std::size_t shortest = SIZE_MAX;
    for (const std::string_view anchor : anchors)
      if (anchor.size() >= WINDOW) shortest = std::min(shortest, anchor.size());
    if (shortest != SIZE_MAX) {
      // Nearly every anchor takes its place in the first tier.
      const std::size_t first = shortest - WINDOW + 1;
      std::size_t windows = 0;
      for (const std::string_view anchor : anchors)
        if (anchor.size() >= WINDOW) windows += first;
      for (std::size_t step = first;; step /= 2) {
        tiers_.push_back(Tier{step, WindowTable(step == first ? windows : 0)});
        if (tiers_.size() == 1) tiers_.back().registered.reserve(windows);
        if (step == 1) break;
      }
    }
    std::vector<uint32_t> rest;
    for (uint32_t a = 0; a < anchors_.size(); ++a)
      if (!place(a)) rest.push_back(a);
    std::erase_if(tiers_, [](const Tier& tier) { return tier.windows.size() == 0; });
    std::size_t registered = 0;
    for (std::size_t t = 0; t < tiers_.size(); ++t) {
      Tier& tier = tiers_[t];
      tier.multiplier = TIER_MULTIPLIERS[t % std::size(TIER_MULTIPLIERS)];
      tier.wide_hash = WIDE_HASHES[t % std::size(WIDE_HASHES)];
      tier.lanes = std::min<std::size_t>(16, (128 - WINDOW) / tier.step + 1);
      for (std::size_t lane = 0; lane < 16; ++lane)
        for (std::size_t k = 0; k < WINDOW; ++k)
          tier.order[WINDOW * lane + k] =
              static_cast<unsigned char>((lane < tier.lanes ? lane * tier.step : 0) + k);
      registered += tier.registered.size();
    }
    wide_ = sampling == Sampling::Fastest && !tiers_.empty() && wide_sampling_supported();
    if (wide_) {
      unsigned bits = WIDE_FILTER_MIN_BITS;
      while (bits < WIDE_FILTER_MAX_BITS && (std::size_t{1} << bits) < 64 * registered) ++bits;
      wide_word_shift_ = 32 - (bits - 5);
      wide_filter_.assign((std::size_t{1} << bits) / 32, 0);
      for (const Tier& tier : tiers_)
        for (const uint32_t window : tier.registered)
          wide_filter_[(window * tier.wide_hash.word) >> wide_word_shift_] |=
              wide_filter_bits(window, tier.wide_hash.bits);
    } else if (!tiers_.empty()) {
      filter_.assign((std::size_t{1} << FILTER_BITS) / 64, 0);
      for (const Tier& tier : tiers_)
        for (const uint32_t window : tier.registered) {
          const FilterProbe probe = filter_probe(window, tier.multiplier);
          filter_[probe.word] |= probe.bits;
        }
    }
    if (!rest.empty()) {
      std::vector<std::string_view> patterns;
      patterns.reserve(rest.size());
      for (const uint32_t a : rest) patterns.push_back(anchors[a]);
      rest_.emplace(patterns);
      rest_anchor_ = std::move(rest);
    }
  }

  bool wide() const { return wide_; }

  void scan(const unsigned char* data, std::size_t n, AnchorCallback on_hit, void* context,
            Sha256* digest, std::size_t digest_from) const {
    // The digest's bytes: up to the first whole block at once, the whole blocks along with the
    // first tier where the wide loop samples it, and what is left at the end.
    std::size_t hashed = digest_from;
    if (digest != nullptr && digest->pending() != 0) {
      const std::size_t take = std::min(n - hashed, Sha256::BLOCK - digest->pending());
      digest->update(data + hashed, take);
      hashed += take;
    }
    Sha256* along = digest != nullptr && hashed < n ? digest : nullptr;
    bool stopped = false;
    if (n >= WINDOW)
      for (const Tier& tier : tiers_) {
        stopped = !sample(tier, data, n, on_hit, context, along, &hashed);
        along = nullptr;
        if (stopped) break;
      }
    if (digest != nullptr && hashed < n) digest->update(data + hashed, n - hashed);
    if (stopped || !rest_) return;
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
  struct Tier {
    std::size_t step;
    WindowTable windows;
    std::vector<uint32_t> registered = {};  // the windows, for the filter
    uint64_t multiplier = 0;                // of its filter probes
    WideHash wide_hash = {};                // of its probes in the wide filter
    std::size_t lanes = 0;                  // samples a wide step takes
    unsigned char order[64] = {};           // their windows' bytes, from the first sample
    bool shared = false;                    // some window is registered for several anchors
  };

  // Registers the anchor in the first tier where some start gives it `step` windows that no
  // other anchor of the tier uses and that differ from each other; later starts are tried
  // first (rules that share bytes tend to share their beginnings). Failing that, under one
  // window of the tier that samples every byte that fewer than MAX_WINDOW_SHARERS anchors use.
  // False when none does.
  bool place(uint32_t a) {
    const std::string_view anchor = anchors_[a];
    if (anchor.size() < WINDOW) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(anchor.data());
    uint32_t windows[64];
    std::optional<uint64_t> repeated;  // found when a tier first needs it
    for (Tier& tier : tiers_) {
      const std::size_t step = tier.step;
      if (anchor.size() < step + WINDOW - 1 || step > std::size(windows)) continue;
      const bool dense = step < WINDOW;
      if (!repeated)
        repeated = repeated_windows(anchor, a < sources_.size() ? sources_[a] : anchor);
      for (std::size_t start = anchor.size() - (step + WINDOW - 1) + 1; start-- > 0;) {
        bool free = true;
        for (std::size_t k = 0; k < step && free; ++k) {
          windows[k] = load_window(bytes + start + k);
          free = (start + k < 64 ? !(*repeated >> (start + k) & 1) : !dense) &&
                 (!dense || !overlaps_itself(bytes + start + k)) &&
                 !tier.windows.find(windows[k]) &&
                 std::find(windows, windows + k, windows[k]) == windows + k;
        }
        if (!free) continue;
        for (std::size_t k = 0; k < step; ++k) {
          tier.windows.add(windows[k], a, static_cast<uint32_t>(start + k));
          tier.registered.push_back(windows[k]);
        }
        return true;
      }
    }
    if (tiers_.empty() || tiers_.back().step != 1 || !repeated) return false;
    Tier& every = tiers_.back();
    for (std::size_t start = std::min<std::size_t>(anchor.size() - WINDOW + 1, 64); start-- > 0;) {
      const uint32_t window = load_window(bytes + start);
      if (overlaps_itself(bytes + start) || (*repeated >> start & 1) ||
          every.windows.count(window) >= MAX_WINDOW_SHARERS)
        continue;
      if (every.windows.count(window) > 0) every.shared = true;
      every.windows.add(window, a, static_cast<uint32_t>(start));
      every.registered.push_back(window);
      return true;
    }
    return false;
  }

  // The comparisons of one tier over one block, held by value: a file that repeats a
  // registered window makes them the cost of every sample, so they stay inline, with what they
  // read in registers, and compare the one anchor most windows have a word at a time.
  struct Candidates {
    WindowTable::View table;
    const WindowTable* shared;  // the tier's table when some window has several anchors
    const std::string_view* anchors;
    const unsigned char* data;
    std::size_t n;
    AnchorCallback on_hit;
    void* context;

    // Compares the anchors registered under the window sampled at `at`, if any; false when
    // the callback asks to stop.
    bool check(std::size_t at, uint32_t window) const {
      const auto compare = [&](const WindowTable::Slot& slot) {
        if (at < slot.offset) return true;
        const std::size_t start = at - slot.offset;
        const std::string_view anchor = anchors[slot.anchor];
        if (anchor.size() > n - start ||
            !same_bytes(data + start, reinterpret_cast<const unsigned char*>(anchor.data()),
                        anchor.size()))
          return true;
        return on_hit(slot.anchor, start + anchor.size(), context) != AnchorHit::Stop;
      };
      if (shared != nullptr) return shared->each(window, compare);
      const WindowTable::Slot* slot = table.find(window);
      return slot == nullptr || compare(*slot);
    }
  };
  Candidates candidates(const Tier& tier, const unsigned char* data, std::size_t n,
                        AnchorCallback on_hit, void* context) const {
    return Candidates{tier.windows.view(),
                      tier.shared ? &tier.windows : nullptr,
                      anchors_.data(),
                      data,
                      n,
                      on_hit,
                      context};
  }

  // The filter test of the plain loop, for either filter.
  struct PortableProbe {
    const uint64_t* filter;
    uint64_t multiplier;
    bool passes(const unsigned char* at) const {
      const FilterProbe probe = filter_probe(load_window(at), multiplier);
      return (filter[probe.word] & probe.bits) == probe.bits;
    }
  };
  struct WideProbe {
    const uint32_t* filter;
    unsigned word_shift;
    WideHash hash;
    bool passes(const unsigned char* at) const {
      const uint32_t window = load_window(at);
      const uint32_t bits = wide_filter_bits(window, hash.bits);
      return (filter[(window * hash.word) >> word_shift] & bits) == bits;
    }
  };

  // With a digest, the wide loop adds the whole blocks from *hashed to it, where it samples the
  // tier (the caller adds what is left).
  bool sample(const Tier& tier, const unsigned char* data, std::size_t n, AnchorCallback on_hit,
              void* context, [[maybe_unused]] Sha256* digest,
              [[maybe_unused]] std::size_t* hashed) const {
    const Candidates check = candidates(tier, data, n, on_hit, context);
    if (!wide_)
      return sample_plain(data, n, tier.step, 0, PortableProbe{filter_.data(), tier.multiplier},
                          check);
    std::size_t at = 0;
#if PT_WIDE_SAMPLING
    if (tier.lanes >= MIN_WIDE_LANES) {
      // The candidates of one wide step, in the order of their samples.
      const std::size_t step = tier.step;
      const auto on_pass = [check, step](std::size_t from, unsigned passed) {
        for (; passed != 0; passed &= passed - 1) {
          const std::size_t sample =
              from + static_cast<std::size_t>(std::countr_zero(passed)) * step;
          if (!check.check(sample, load_window(check.data + sample))) return false;
        }
        return true;
      };
      at = digest != nullptr
               ? sample_wide<true>(data, n, step, tier.lanes, tier.order, wide_filter_.data(),
                                   wide_word_shift_, tier.wide_hash, on_pass, digest, hashed)
               : sample_wide<false>(data, n, step, tier.lanes, tier.order, wide_filter_.data(),
                                    wide_word_shift_, tier.wide_hash, on_pass, digest, hashed);
      if (at == SIZE_MAX) return false;
    }
#endif
    return sample_plain(data, n, tier.step, at,
                        WideProbe{wide_filter_.data(), wide_word_shift_, tier.wide_hash}, check);
  }

  // The samples at `from`, from + step, ... of data[0, n) that fit a window, four at a time;
  // false when the callback asks to stop.
  template <typename Probe>
  static bool sample_plain(const unsigned char* data, std::size_t n, std::size_t step,
                           std::size_t from, const Probe probe, const Candidates check) {
    const std::size_t last = n - WINDOW;
    std::size_t at = from;
    // Four samples per round, tested together: nearly every round has no candidate at all.
    for (; at + 3 * step <= last; at += 4 * step) {
      const unsigned char* const p = data + at;
      // Bitwise on purpose: the four tests are cheap and a branch per sample is not.
      if ((static_cast<unsigned>(probe.passes(p)) | static_cast<unsigned>(probe.passes(p + step)) |
           static_cast<unsigned>(probe.passes(p + 2 * step)) |
           static_cast<unsigned>(probe.passes(p + 3 * step))) == 0)
        continue;
      for (std::size_t i = 0; i < 4; ++i)
        if (probe.passes(p + i * step) && !check.check(at + i * step, load_window(p + i * step)))
          return false;
    }
    for (; at <= last; at += step)
      if (probe.passes(data + at) && !check.check(at, load_window(data + at))) return false;
    return true;
  }

  std::vector<std::string_view> anchors_;
  std::vector<std::string_view> sources_;
  std::vector<Tier> tiers_;       // largest step first
  std::vector<uint64_t> filter_;  // for the plain loop
  bool wide_ = false;             // sampled by the wide loop, through wide_filter_
  std::vector<uint32_t> wide_filter_;
  unsigned wide_word_shift_ = 32;
  std::optional<AhoCorasick> rest_;
  std::vector<uint32_t> rest_anchor_;  // automaton pattern -> anchor
};

AnchorSearch::AnchorSearch(const std::vector<std::string_view>& anchors,
                           const std::vector<std::string_view>& sources, Sampling sampling)
    : impl_(std::make_unique<Impl>(anchors, sources, sampling)) {}
AnchorSearch::~AnchorSearch() = default;
AnchorSearch::AnchorSearch(AnchorSearch&&) noexcept = default;
AnchorSearch& AnchorSearch::operator=(AnchorSearch&&) noexcept = default;

bool AnchorSearch::wide() const {
  return impl_->wide();
}

void AnchorSearch::scan(const unsigned char* data, std::size_t n, AnchorCallback on_hit,
                        void* context, Sha256* digest, std::size_t digest_from) const {
  impl_->scan(data, n, on_hit, context, digest, digest_from);
}

}  // namespace pellor_tessel::scan
