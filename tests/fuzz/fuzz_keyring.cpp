// Keyring loading on arbitrary file content: it refuses with FeedError or returns at most 64
// keys, each with a 32-byte public key, a known status and an ordered validity window.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/feed/keyring.hpp"

using namespace pellor_tessel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char templ[] = "/tmp/pt-fuzz-keyring-XXXXXX";
    return std::string(::mkdtemp(templ)) + "/trusted_keys.json";
  }();
  {
    // A plain write: the loader is under test here, not durability.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  feed::Keyring keyring;
  try {
    keyring = feed::load_keyring(path);
  } catch (const FeedError&) {
    return 0;
  }
  if (size > feed::MAX_KEYRING_BYTES) std::abort();
  if (keyring.keys().size() > feed::MAX_KEYRING_KEYS) std::abort();
  std::set<std::string> ids;
  for (const auto& key : keyring.keys()) {
    if (key.public_key.size() != feed::ED25519_PUBLIC_KEY_BYTES) std::abort();
    if (key.status != "active" && key.status != "revoked") std::abort();
    if (key.not_before && key.not_after && !(*key.not_before < *key.not_after)) std::abort();
    if (!ids.insert(key.key_id).second) std::abort();
    if (keyring.find(key.key_id) != &key) std::abort();
  }
  return 0;
}
