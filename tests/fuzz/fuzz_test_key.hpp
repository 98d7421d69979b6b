// The fuzz targets' own Ed25519 signing key, made from fixed seed bytes so that committed seed
// inputs stay valid. Test-only: it never appears in a shipped keyring.
#pragma once
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "pellor_tessel/core/encoding.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/keyring.hpp"
#include "pellor_tessel/feed/verify.hpp"
#include "pellor_tessel/vault/crypto_vault.hpp"

namespace pellor_tessel::fuzz {

inline constexpr const char* TEST_KEY_ID = "fuzz-test-key";

class TestSigner {
 public:
  TestSigner() {
    static constexpr unsigned char SEED[32] = {0x70, 0x74, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d,
                                               0x6f, 0x6e, 0x6c, 0x79, 0x2d, 0x6e, 0x6f, 0x74,
                                               0x2d, 0x61, 0x2d, 0x72, 0x65, 0x61, 0x6c, 0x2d,
                                               0x6b, 0x65, 0x79, 0x00, 0x01, 0x02, 0x03, 0x04};
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, SEED, sizeof SEED));
    if (!key_) std::abort();
  }

  std::string public_key() const {
    std::string out(32, '\0');
    size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()),
                                    &length) != 1)
      std::abort();
    return out;
  }

  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string out(64, '\0');
    size_t length = out.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      std::abort();
    return out;
  }

  // The signed envelope around a payload object.
  json::Value envelope(json::Value payload) const {
    json::Value document = json::Value::object();
    document.set("schema", feed::ENVELOPE_SCHEMA);
    document.set("algorithm", "ed25519");
    document.set("key_id", TEST_KEY_ID);
    document.set("signature", base64_encode(sign(json::canonical_json_bytes(payload))));
    document.set("payload", std::move(payload));
    return document;
  }

  feed::Keyring keyring() const {
    feed::Keyring keyring;
    keyring.add(feed::TrustedKey{TEST_KEY_ID, public_key(), "active", std::nullopt, std::nullopt});
    return keyring;
  }

  // The keyring file form.
  json::Value keyring_document() const {
    json::Value keys = json::Value::array();
    keys.push_back(json::Value{{"key_id", TEST_KEY_ID},
                               {"algorithm", "ed25519"},
                               {"status", "active"},
                               {"public_key", base64_encode(public_key())}});
    return json::Value{{"schema", feed::KEYRING_SCHEMA}, {"keys", std::move(keys)}};
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

// The seed inputs are valid at this instant.
inline UtcTime fixed_now() {
  return *parse_rfc3339_utc_body("2026-01-01T00:00:00");
}

}  // namespace pellor_tessel::fuzz
