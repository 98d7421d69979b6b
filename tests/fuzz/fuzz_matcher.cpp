// The literal search against a naive search: literals and data decoded from the input, with
// runs and repeated units made cheap to express (the shapes the search treats apart), fed in
// reads of a size the input picks, with each sampling loop and the digest taken along (checked
// against the crypto library's). Any disagreement aborts.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pellor_tessel/scan/matcher.hpp"
#include "pellor_tessel/scan/sha256.hpp"

using namespace pellor_tessel;

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ == size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  // One piece: raw bytes, a run of one byte, or a short unit repeated.
  std::string piece() {
    const uint8_t kind = byte();
    std::string out;
    if (kind < 128) {
      for (unsigned n = kind % 16 + 1; n > 0 && !empty(); --n) out += static_cast<char>(byte());
    } else if (kind < 192) {
      const size_t length = (kind - 127u) * 16u + byte() % 16;
      out.assign(length, static_cast<char>(byte()));
    } else {
      std::string unit;
      for (unsigned n = kind % 8 + 1; n > 0; --n) unit += static_cast<char>(byte());
      for (unsigned n = byte() % 64 + 1; n > 0; --n) out += unit;
    }
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::vector<std::string> literals(in.byte() % 16 + 1);
  for (std::string& literal : literals) {
    for (unsigned pieces = in.byte() % 3 + 1; pieces > 0; --pieces) literal += in.piece();
    if (literal.empty()) literal = "x";
    if (literal.size() > 4096) literal.resize(4096);
  }
  const size_t capacity = in.byte() % 200 + 1;
  std::string text;
  while (!in.empty() && text.size() < (1u << 16)) text += in.piece();

  std::vector<bool> expected(literals.size());
  for (size_t i = 0; i < literals.size(); ++i)
    expected[i] = text.find(literals[i]) != std::string::npos;
  // Both sampling loops (the wide one where the processor has it).
  for (const scan::Sampling sampling : {scan::Sampling::Fastest, scan::Sampling::Portable}) {
    const scan::LiteralMatcher matcher(literals, sampling);
    scan::LiteralMatcher::Stream stream(matcher, capacity);
    stream.reset();
    // The digest taken along, where the processor has the instructions.
    scan::Sha256 digest;
    scan::Sha256* along = scan::Sha256::supported() ? &digest : nullptr;
    for (size_t at = 0, k = 0; at < text.size(); ++k) {
      const size_t n = std::min(text.size() - at, k % 3 == 0 ? capacity : k % capacity + 1);
      std::memcpy(stream.chunk_buffer(), text.data() + at, n);
      stream.search(n, along);
      stream.advance(n);
      at += n;
    }
    for (size_t i = 0; i < literals.size(); ++i)
      if (stream.matched(i) != expected[i]) std::abort();
    if (along != nullptr) {
      unsigned char taken[scan::Sha256::SIZE], library[EVP_MAX_MD_SIZE];
      unsigned length = 0;
      digest.finish(taken);
      if (EVP_Digest(text.data(), text.size(), library, &length, EVP_sha256(), nullptr) != 1 ||
          length != sizeof taken || std::memcmp(taken, library, length) != 0)
        std::abort();
    }
  }
  return 0;
}
