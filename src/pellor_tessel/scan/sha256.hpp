// SHA-256 by the processor's SHA instructions (x86-64), so that a file's digest can be taken in
// the same pass over a chunk as the literal search: the search hands whole blocks to it between
// its own steps (anchor_search.cpp), and the processor runs the two at once, the digest's rounds
// waiting on each other and the search waiting on its loads. Everywhere else, and where the
// processor lacks the instructions, files are digested by the crypto library as before.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellor_tessel::scan {

class Sha256 {
 public:
  static constexpr std::size_t BLOCK = 64;
  static constexpr std::size_t SIZE = 32;

  // Whether this build and the processor have the instructions (checked once).
  static bool supported();

  Sha256() { reset(); }
  void reset();
  // Adds data[0, n). Only where supported().
  void update(const unsigned char* data, std::size_t n);
  // The digest of everything added since reset(); the state is spent afterwards.
  void finish(unsigned char (&out)[SIZE]);

  // For a loop that adds whole blocks itself: how many bytes wait for a block to complete (none
  // is where such a loop may start), the running state, and the blocks it added.
  std::size_t pending() const { return pending_; }
  uint32_t* state() { return state_; }
  void count_blocks(std::size_t blocks) { length_ += blocks * BLOCK; }

 private:
  uint32_t state_[8];
  unsigned char buffer_[BLOCK];
  std::size_t pending_;
  uint64_t length_;
};

}  // namespace pellor_tessel::scan
