// Streaming SHA-256 through OpenSSL, and the digest of a file read in 1 MiB blocks. The one
// place the program computes SHA-256.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pellor_tessel {

// Streaming SHA-256. Not thread-safe; one object per stream.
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

// The digest of bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
// Digest of a file's content read in 1 MiB blocks, following links. Throws OsError.
std::string sha256_file_hex(const std::string& path);

}  // namespace pellor_tessel
