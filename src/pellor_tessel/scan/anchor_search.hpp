// The engines behind the literal matcher: each finds every occurrence of a set of short anchors
// in a block of bytes. The portable engine is always built; a faster one is chosen by the build
// where the platform has it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pellor_tessel::scan {

// What the hit callback wants next.
enum class AnchorHit {
  Continue,
  SkipShorter,  // the shorter anchors ending at the same position were already settled
  Stop,         // nothing left to find in this block
};

// Called for an anchor occurrence ending just before offset `end` of the block.
using AnchorCallback = AnchorHit (*)(unsigned anchor, std::size_t end, void* context);

class AnchorSearch {
 public:
  // Per-thread working memory of one engine.
  class Scratch {
   public:
    virtual ~Scratch() = default;
  };

  virtual ~AnchorSearch() = default;
  virtual std::unique_ptr<Scratch> make_scratch() const = 0;
  // Reports every occurrence of every anchor in data[0, n); an anchor marked `once` may be
  // reported only for its first occurrence. Throws std::runtime_error when the engine fails.
  virtual void scan(const unsigned char* data, std::size_t n, Scratch& scratch,
                    AnchorCallback on_hit, void* context) const = 0;
};

// Anchors are non-empty and pairwise distinct; once[i] says anchor i needs only one report.
std::unique_ptr<AnchorSearch> make_portable_anchor_search(
    const std::vector<std::string_view>& anchors, const std::vector<char>& once);
// The build's faster engine, or nullptr when it has none. Throws std::runtime_error when the
// engine cannot compile the anchors.
std::unique_ptr<AnchorSearch> make_accelerated_anchor_search(
    const std::vector<std::string_view>& anchors, const std::vector<char>& once);
// Name of the faster engine ("" when the build has none).
std::string accelerated_engine_name();

}  // namespace pellor_tessel::scan
