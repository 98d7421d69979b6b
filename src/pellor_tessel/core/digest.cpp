/*
 * Feeds data in pieces to an OpenSSL digest context and turns the final value into raw bytes or
 * hexadecimal text. The free functions run one Sha256 object over a string or a file.
 */
#include "pellor_tessel/core/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "pellor_tessel/core/encoding.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel {

// Defined here so that the header needs no OpenSSL include; the unique_ptr frees the context.
struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 initialisation failed");
}
// These are defaulted here and not in the header because destroying the unique_ptr needs the
// complete Impl.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  if (size && EVP_DigestUpdate(impl_->ctx.get(), data, size) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

// Finalises the context, so only one of digest and hex_digest may be called, and only once.
std::string Sha256::digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out, &len) != 1)
    throw std::runtime_error("SHA-256 finalisation failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256::hex_digest() {
  return hex_encode(digest());
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

std::string sha256_file_hex(const std::string& path) {
  platform::UniqueFd fd = platform::open_read(path);
  Sha256 h;
  // Kept on the heap, as 1 MiB is large for a stack.
  std::vector<char> buffer(1048576);
  while (true) {
    const std::size_t n = platform::read_some(fd.get(), buffer.data(), buffer.size(), path);
    if (n == 0) break;
    h.update(buffer.data(), n);
  }
  return h.hex_digest();
}

}  // namespace pellor_tessel
