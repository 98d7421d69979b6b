// Streaming SHA-256 through OpenSSL, and the digest of a file read in 1 MiB blocks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pellor_tessel {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest as 64 lower-case hexadecimal digits; the object must not be updated afterwards.
  std::string hex_digest();
  // The raw 32 bytes.
  std::string digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);
// Digest of a file's content read in 1 MiB blocks, following links. Throws OsError.
std::string sha256_file_hex(const std::string& path);
// Lower-case hexadecimal text of bytes.
std::string to_hex(std::string_view bytes);

}  // namespace pellor_tessel
