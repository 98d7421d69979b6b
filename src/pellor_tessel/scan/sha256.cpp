/*
 * Input is gathered into 64-byte blocks, and each complete block is folded into the eight state
 * words by the processor's instructions. A partial block waits in the buffer between updates, so
 * how the input is split does not change the digest. Finishing sends the padding through the same
 * update path, and the object needs a reset before it takes another message.
 */
#include "pellor_tessel/scan/sha256.hpp"

#include <algorithm>
#include <cstring>

#include "pellor_tessel/scan/sha256_instructions.hpp"

#if PT_SHA256_INSTRUCTIONS
#include <cpuid.h>
#endif

namespace pellor_tessel::scan {
namespace {

constexpr uint32_t INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if PT_SHA256_INSTRUCTIONS
bool processor_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // The shuffles and blends around the rounds need SSSE3 and SSE4.1, so the SHA bit alone is not
  // enough.
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1) || !(c & bit_SSSE3)) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_SHA) != 0;
}

__attribute__((target(PT_SHA256_TARGET))) void add_blocks(uint32_t* state,
                                                          const unsigned char* data,
                                                          std::size_t blocks) {
  sha256_instructions::Registers r = sha256_instructions::load(state);
  std::size_t from = 0;
  sha256_instructions::blocks(r, data, &from, blocks * Sha256::BLOCK);
  sha256_instructions::store(r, state);
}
#else
bool processor_has_sha() {
  return false;
}
void add_blocks(uint32_t*, const unsigned char*, std::size_t) {}
#endif

}  // namespace

bool Sha256::supported() {
  static const bool has = processor_has_sha();
  return has;
}

void Sha256::reset() {
  std::memcpy(state_, INITIAL_STATE, sizeof state_);
  pending_ = 0;
  length_ = 0;
}

void Sha256::update(const unsigned char* data, std::size_t n) {
  length_ += n;
  // A waiting partial block is completed first: with 60 bytes pending and 10 new ones, 4 fill it
  // and 6 go on below.
  if (pending_ != 0) {
    const std::size_t take = std::min(n, BLOCK - pending_);
    std::memcpy(buffer_ + pending_, data, take);
    pending_ += take;
    data += take;
    n -= take;
    if (pending_ < BLOCK) return;
    add_blocks(state_, buffer_, 1);
    pending_ = 0;
  }
  const std::size_t blocks = n / BLOCK;
  if (blocks != 0) add_blocks(state_, data, blocks);
  data += blocks * BLOCK;
  n -= blocks * BLOCK;
  if (n != 0) std::memcpy(buffer_, data, n);
  pending_ = n;
}

void Sha256::finish(unsigned char (&out)[SIZE]) {
  // Taken before the padding, because update() adds the padding to length_ as well.
  const uint64_t bits = length_ * 8;
  // 0x80, zeros up to 56 bytes into a block, then the length in bits, big-endian.
  unsigned char tail[BLOCK + 8] = {0x80};
  // With 3 bytes pending, pad is 53 and 3 + 53 + 8 fills one block; with 60 pending, pad is 60 and
  // the total is 128, two blocks.
  const std::size_t pad = pending_ < 56 ? 56 - pending_ : BLOCK + 56 - pending_;
  for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  update(tail, pad + 8);
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k)
      out[4 * i + k] = static_cast<unsigned char>(state_[i] >> (24 - 8 * k));
}

}  // namespace pellor_tessel::scan
