// Finds every occurrence of a set of short anchors in a block of bytes, for the literal matcher:
// fixed-length windows looked at every few bytes through a filter that fits a first-level cache,
// and an automaton for the anchors that have no window of their own (see anchor_search.cpp).
// Preparing it takes a few passes over the anchors; nothing is compiled.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace pellor_tessel::scan {

class Sha256;

// What the hit callback wants next.
enum class AnchorHit {
  Continue,
  SkipShorter,  // the shorter anchors ending at the same position were already settled
  Stop,         // nothing left to find in this block
};

// How a block is sampled: Fastest takes the widest loop the processor runs (on x86-64 with
// 512-bit vectors and byte permutes, sixteen samples at a time), Portable the plain loop every
// build has. Both report the same occurrences; Portable is there to be compared with.
enum class Sampling { Fastest, Portable };

// Called for an anchor occurrence ending just before offset `end` of the block.
using AnchorCallback = AnchorHit (*)(unsigned anchor, std::size_t end, void* context);

// Immutable after construction; any number of threads may scan with it at once.
class AnchorSearch {
 public:
  // Anchors must be non-empty and pairwise distinct; they are viewed, not copied, so their bytes
  // must outlive the search. Anchor i is reported as i. sources[i], when given, is a text that
  // holds anchor i (the literal it was taken from): windows the anchor shares with a repeated
  // part of it are not sampled. Sources are read only here.
  explicit AnchorSearch(const std::vector<std::string_view>& anchors,
                        const std::vector<std::string_view>& sources = {},
                        Sampling sampling = Sampling::Fastest);
  ~AnchorSearch();
  AnchorSearch(AnchorSearch&&) noexcept;
  AnchorSearch& operator=(AnchorSearch&&) noexcept;

  // Reports every occurrence of every anchor in data[0, n), in no particular order, until the
  // callback answers Stop. With a digest (only where Sha256::supported()), data[digest_from, n)
  // is added to it, in order and whatever the callback answers: by the wide loop between its
  // steps, where it is in use, else at once.
  void scan(const unsigned char* data, std::size_t n, AnchorCallback on_hit, void* context,
            Sha256* digest = nullptr, std::size_t digest_from = 0) const;

  // Whether the wide sampling loop is in use (Fastest on a processor that has it).
  bool wide() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellor_tessel::scan
