// Publisher-side Ed25519: generating a key, its PKCS#8 PEM form, and signing the canonical
// payload bytes. The private key lives in an OpenSSL object; the PEM text is wiped by whoever
// holds it (see SecretText). Used by the publisher tool and by tests, never by the engine.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace pellor_tessel::feed {

// A string that is overwritten with zeros when it goes away (private key text).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();
  const std::string& str() const { return text_; }
  std::string& str() { return text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

class Ed25519PrivateKey {
 public:
  // A fresh key from the system's secure random source. Throws std::runtime_error.
  static Ed25519PrivateKey generate();
  // Reads a PKCS#8 PEM private key; throws std::runtime_error unless it is an Ed25519 key.
  static Ed25519PrivateKey from_pem(std::string_view pem);
  // Unencrypted PKCS#8 PEM text of the key.
  SecretText to_pem() const;
  // The 32 raw public key bytes.
  std::string public_key() const;
  // The 64-byte pure Ed25519 signature of message.
  std::string sign(std::string_view message) const;

 private:
  explicit Ed25519PrivateKey(EVP_PKEY* key) : key_(key, &EVP_PKEY_free) {}
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace pellor_tessel::feed
