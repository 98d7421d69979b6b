/*
 * Builds a UUID from 16 random bytes by fixing its version and variant bits, then cutting the 32
 * hex digits into groups.
 */
#include "pellor_tessel/core/uuid.hpp"

#include "pellor_tessel/core/encoding.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel {

std::string random_uuid() {
  std::string bytes = platform::random_bytes(16);
  // Forces the version digit to 4 and, below, the top two variant bits to 10: bytes of 0xFF become
  // 0x4F and 0xBF.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  const std::string hex = hex_encode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace pellor_tessel
