// The SHA-256 rounds by the processor's SHA instructions, inline, for the loops that add whole
// blocks to a Sha256 (sha256.cpp, and the literal search's wide loop, which takes a digest
// along). x86-64 only: PT_SHA256_INSTRUCTIONS says whether this build has them.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define PT_SHA256_INSTRUCTIONS 1
#include <immintrin.h>
#define PT_SHA256_TARGET "sha,sse4.1,ssse3"
#else
#define PT_SHA256_INSTRUCTIONS 0
#endif

namespace pellor_tessel::scan {

#if PT_SHA256_INSTRUCTIONS
namespace sha256_instructions {

alignas(16) inline constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The state as the instructions take it: words A, B, E, F in one register and C, D, G, H in
// the other.
struct Registers {
  __m128i abef;
  __m128i cdgh;
};

__attribute__((target(PT_SHA256_TARGET))) inline Registers load(const uint32_t* state) {
  const __m128i dcba =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);  // C D A B
  const __m128i efgh = _mm_shuffle_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);  // E F G H
  return {_mm_alignr_epi8(dcba, efgh, 8), _mm_blend_epi16(efgh, dcba, 0xF0)};
}

__attribute__((target(PT_SHA256_TARGET))) inline void store(const Registers& r, uint32_t* state) {
  const __m128i feba = _mm_shuffle_epi32(r.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(r.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// The 64 rounds of one block, four at a time; the message schedule is kept in four registers,
// each extended (msg1, then msg2 with the words three groups on) before it is used again.
[[gnu::always_inline]] __attribute__((target(PT_SHA256_TARGET))) inline void block(
    Registers& r, const unsigned char* data) {
  const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const Registers start = r;
  __m128i w[4];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    if (i < 4)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              big_endian);
    __m128i message = _mm_add_epi32(
        w[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(ROUND_CONSTANTS + 4 * i)));
    r.cdgh = _mm_sha256rnds2_epu32(r.cdgh, r.abef, message);
    if (i >= 3 && i <= 14) {
      __m128i& next = w[(i + 1) & 3];
      next = _mm_add_epi32(next, _mm_alignr_epi8(w[i & 3], w[(i + 3) & 3], 4));
      next = _mm_sha256msg2_epu32(next, w[i & 3]);
    }
    message = _mm_shuffle_epi32(message, 0x0E);
    r.abef = _mm_sha256rnds2_epu32(r.abef, r.cdgh, message);
    if (i >= 1 && i <= 12) w[(i + 3) & 3] = _mm_sha256msg1_epu32(w[(i + 3) & 3], w[i & 3]);
  }
  r.abef = _mm_add_epi32(r.abef, start.abef);
  r.cdgh = _mm_add_epi32(r.cdgh, start.cdgh);
}

// The whole blocks of data[*from, to), *from moving on.
[[gnu::always_inline]] __attribute__((target(PT_SHA256_TARGET))) inline void blocks(
    Registers& r, const unsigned char* data, std::size_t* from, std::size_t to) {
  for (; *from + 64 <= to; *from += 64) block(r, data + *from);
}

}  // namespace sha256_instructions
#endif

}  // namespace pellor_tessel::scan
