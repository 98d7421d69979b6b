/*
 * Saves one byte string to a single file and returns it only if the file is intact and was stored
 * under the same key. store builds the whole record in memory and writes it in one step; load
 * checks sizes, magic, key and length before hashing the content, and turns a mismatch or a
 * std::exception into a miss. Both spell out the field order and sizes by hand, so a layout change
 * must touch both.
 */
#include "pellor_tessel/scan/matcher_cache.hpp"

#include <cstdint>
#include <cstring>
#include <exception>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::scan {
namespace {

// magic | key digest (32) | length (8, little-endian) | bytes | digest of all before (32)
constexpr std::string_view MAGIC = "PTMCACHE1\n";
constexpr std::size_t DIGEST_BYTES = 32;
constexpr std::size_t MAX_CACHE_BYTES = 256u << 20;

std::string key_digest(std::string_view key) {
  Sha256 h;
  h.update(key);
  return h.digest();
}

std::string content_digest(std::string_view content) {
  Sha256 h;
  h.update(content);
  return h.digest();
}

}  // namespace

MatcherCache::MatcherCache(const std::string& directory) {
  if (!directory.empty()) path_ = join_path(directory, MATCHER_CACHE_FILE);
}

std::optional<std::string> MatcherCache::load(std::string_view key) const {
  if (path_.empty()) return std::nullopt;
  try {
    const platform::UniqueFd fd = platform::open_read_nofollow(path_);
    if (!platform::fstat(fd.get(), path_).is_regular()) return std::nullopt;
    BoundedRead read = read_bounded_fd(fd.get(), path_, MAX_CACHE_BYTES);
    if (read.too_large) return std::nullopt;
    const std::string& content = read.bytes;
    const std::size_t header = MAGIC.size() + DIGEST_BYTES + 8;
    // The smallest record, with an empty payload, is 10 + 32 + 8 + 32 = 82 bytes. Passing this
    // keeps the indexing and the unsigned subtraction below in range.
    if (content.size() < header + DIGEST_BYTES) return std::nullopt;
    const std::string_view view = content;
    if (view.substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
    if (view.substr(MAGIC.size(), DIGEST_BYTES) != key_digest(key)) return std::nullopt;
    // Starts at the last byte, the most significant: 2C 01 followed by six zeros gives 0x012C =
    // 300.
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i)
      length = (length << 8) | static_cast<unsigned char>(view[MAGIC.size() + DIGEST_BYTES + i]);
    if (length != content.size() - header - DIGEST_BYTES) return std::nullopt;
    const std::string_view body = view.substr(0, content.size() - DIGEST_BYTES);
    if (view.substr(body.size()) != content_digest(body)) return std::nullopt;
    return std::string(view.substr(header, length));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void MatcherCache::store(std::string_view key, std::string_view bytes) const noexcept {
  if (path_.empty()) return;
  try {
    std::string content;
    content.reserve(MAGIC.size() + 2 * DIGEST_BYTES + 8 + bytes.size());
    content += MAGIC;
    content += key_digest(key);
    uint64_t length = bytes.size();
    for (int i = 0; i < 8; ++i, length >>= 8) content += static_cast<char>(length & 0xff);
    content += bytes;
    // The digest is computed before the append, so it covers magic, key digest, length and payload
    // but not itself, matching body in load.
    content += content_digest(content);
    atomic_write_bytes(path_, content);
  } catch (...) {
    // A cache that cannot be written only costs time on the next run.
  }
}

}  // namespace pellor_tessel::scan
