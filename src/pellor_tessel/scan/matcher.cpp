#include "pellor_tessel/scan/matcher.hpp"

#include <hs/hs.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

namespace pellor_tessel::scan {
namespace {

// The search engine refuses patterns much longer than a few thousand bytes and slows down
// on long ones, so it looks for one short anchor of each literal and every anchor hit is
// confirmed against the whole literal. 32 bytes keep chance hits on real data negligible.
constexpr std::size_t ANCHOR_BYTES = 32;

struct DatabaseDeleter {
  void operator()(hs_database_t* db) const { hs_free_database(db); }
};
struct ScratchDeleter {
  void operator()(hs_scratch_t* s) const { hs_free_scratch(s); }
};

// Offset of the anchor inside a literal longer than ANCHOR_BYTES: the window with the most
// distinct byte values, so runs of padding (zeros, blanks) that fill ordinary files do not
// become anchors that hit at every position; among equals the last such window.
std::size_t choose_anchor(std::string_view literal) {
  unsigned counts[256] = {};
  unsigned distinct = 0;
  for (std::size_t i = 0; i < ANCHOR_BYTES; ++i)
    if (counts[static_cast<unsigned char>(literal[i])]++ == 0) ++distinct;
  std::size_t best = 0;
  unsigned best_distinct = distinct;
  for (std::size_t start = 1; start + ANCHOR_BYTES <= literal.size(); ++start) {
    if (--counts[static_cast<unsigned char>(literal[start - 1])] == 0) --distinct;
    if (counts[static_cast<unsigned char>(literal[start + ANCHOR_BYTES - 1])]++ == 0) ++distinct;
    if (distinct >= best_distinct) {
      best_distinct = distinct;
      best = start;
    }
  }
  return best;
}

}  // namespace

struct LiteralMatcher::Impl {
  struct Entry {
    uint32_t literal;
    uint32_t offset;  // where the anchor starts inside the literal
  };
  struct Anchor {
    std::size_t length = 0;
    bool confirm = false;  // some entry is longer than its anchor
    std::vector<Entry> entries;
  };
  std::vector<std::string> literals;
  std::size_t max_length = 0;
  std::vector<Anchor> anchors;
  std::unique_ptr<hs_database_t, DatabaseDeleter> database;
};

struct LiteralMatcher::Stream::Scratch {
  std::unique_ptr<hs_scratch_t, ScratchDeleter> scratch;
};

LiteralMatcher::LiteralMatcher(const std::vector<std::string>& literals)
    : impl_(std::make_unique<Impl>()) {
  impl_->literals = literals;
  std::map<std::string_view, std::size_t> anchor_ids;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    const std::string_view literal = impl_->literals[i];
    if (literal.empty()) throw std::invalid_argument("empty literal");
    impl_->max_length = std::max(impl_->max_length, literal.size());
    const std::size_t offset = literal.size() > ANCHOR_BYTES ? choose_anchor(literal) : 0;
    const std::string_view anchor = literal.substr(offset, std::min(literal.size(), ANCHOR_BYTES));
    auto [it, inserted] = anchor_ids.emplace(anchor, impl_->anchors.size());
    if (inserted) impl_->anchors.push_back(Impl::Anchor{anchor.size(), false, {}});
    Impl::Anchor& a = impl_->anchors[it->second];
    a.entries.push_back(Impl::Entry{static_cast<uint32_t>(i), static_cast<uint32_t>(offset)});
    if (literal.size() != anchor.size()) a.confirm = true;
  }
  if (impl_->anchors.empty()) return;

  std::vector<std::string> expressions(impl_->anchors.size());
  std::vector<unsigned> flags(impl_->anchors.size()), ids(impl_->anchors.size());
  for (const auto& [anchor, id] : anchor_ids) {
    static const char HEX[] = "0123456789abcdef";
    std::string& e = expressions[id];
    e.reserve(anchor.size() * 4);
    for (const char ch : anchor) {
      const auto c = static_cast<unsigned char>(ch);
      e += "\\x";
      e += HEX[c >> 4];
      e += HEX[c & 15];
    }
    // An anchor that is a whole literal needs no confirmation, so its first hit is enough.
    flags[id] = impl_->anchors[id].confirm ? 0 : HS_FLAG_SINGLEMATCH;
    ids[id] = static_cast<unsigned>(id);
  }
  std::vector<const char*> pointers;
  pointers.reserve(expressions.size());
  for (const auto& e : expressions) pointers.push_back(e.c_str());
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(pointers.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(pointers.size()), HS_MODE_BLOCK, nullptr, &db,
                       &error) != HS_SUCCESS) {
    const std::string message = error && error->message ? error->message : "unknown error";
    hs_free_compile_error(error);
    throw std::runtime_error("cannot prepare the literal rules: " + message);
  }
  impl_->database.reset(db);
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

LiteralMatcher::Stream::Stream(const LiteralMatcher& matcher, std::size_t chunk_bytes)
    : matcher_(&matcher),
      chunk_bytes_(chunk_bytes),
      keep_max_(matcher.max_length() > 1 ? matcher.max_length() - 1 : 0),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(keep_max_ + chunk_bytes)),
      matched_(matcher.count(), 0),
      scratch_(std::make_unique<Scratch>()) {
  if (matcher.impl_->database) {
    hs_scratch_t* scratch = nullptr;
    if (hs_alloc_scratch(matcher.impl_->database.get(), &scratch) != HS_SUCCESS)
      throw std::runtime_error("cannot allocate the literal search space");
    scratch_->scratch.reset(scratch);
  }
}

LiteralMatcher::Stream::~Stream() = default;

void LiteralMatcher::Stream::reset() {
  tail_ = 0;
  std::fill(matched_.begin(), matched_.end(), 0);
  matched_count_ = 0;
}

unsigned char* LiteralMatcher::Stream::chunk_buffer() {
  return buffer_.get() + tail_;
}

void LiteralMatcher::Stream::search(std::size_t n) {
  if (n == 0 || matched_count_ == matched_.size()) return;
  const Impl& impl = *matcher_->impl_;
  const std::size_t size = tail_ + n;
  unsigned char* window = buffer_.get();

  // Every occurrence is confirmed in the window of the chunk holding its last byte: the
  // carried tail holds the max_length() - 1 bytes before that chunk, so the occurrence lies
  // wholly inside. Occurrences ending inside the tail were settled with an earlier window.
  struct Context {
    const Impl* impl;
    const unsigned char* window;
    std::size_t size;
    std::size_t carried;
    Stream* stream;
  } context{&impl, window, size, tail_, this};

  auto on_match = [](unsigned int id, unsigned long long, unsigned long long to, unsigned int,
                     void* raw) -> int {
    auto& c = *static_cast<Context*>(raw);
    const Impl::Anchor& anchor = c.impl->anchors[id];
    for (const Impl::Entry& entry : anchor.entries) {
      if (c.stream->matched_[entry.literal]) continue;
      const std::string& literal = c.impl->literals[entry.literal];
      if (anchor.confirm) {
        if (to < entry.offset + anchor.length) continue;  // would start before the window
        const std::size_t start = to - entry.offset - anchor.length;
        const std::size_t end = start + literal.size();
        if (end > c.size || end <= c.carried) continue;  // settled in another window
        if (std::memcmp(c.window + start, literal.data(), literal.size()) != 0) continue;
      }
      c.stream->matched_[entry.literal] = 1;
      ++c.stream->matched_count_;
    }
    return c.stream->matched_count_ == c.stream->matched_.size() ? 1 : 0;
  };

  if (size > UINT32_MAX) throw std::runtime_error("literal search window too large");
  const hs_error_t rc =
      hs_scan(impl.database.get(), reinterpret_cast<const char*>(window),
              static_cast<unsigned>(size), 0, scratch_->scratch.get(), on_match, &context);
  if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED)
    throw std::runtime_error("literal search failed");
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
