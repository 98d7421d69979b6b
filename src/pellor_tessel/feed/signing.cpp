/*
 * Holds an Ed25519 private key in an OpenSSL object, made fresh or read from PEM text, and signs
 * messages or exports the key from it. OpenSSL handles are owned by smart pointers, so the
 * exceptions thrown on failure do not leak them. Exported private text leaves in a SecretText,
 * which overwrites its content before letting it go.
 */
#include "pellor_tessel/feed/signing.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace pellor_tessel::feed {

namespace {
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
}  // namespace

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  other.wipe();
}
SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Without the self-assignment test, wipe() would destroy the very text about to be moved. The
  // old text is wiped before the move, which may free or reuse its buffer.
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}
SecretText::~SecretText() {
  wipe();
}
void SecretText::wipe() noexcept {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be released.
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  // OpenSSL reports failure here with 0 or a negative value, so only 1 counts as success.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
    throw std::runtime_error("Ed25519 key generation failed");
  return Ed25519PrivateKey(key);
}

Ed25519PrivateKey Ed25519PrivateKey::from_pem(std::string_view pem) {
  // A secure-heap BIO would be nicer, but a read-only memory BIO does not copy the text.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) throw std::runtime_error("cannot read the private key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) throw std::runtime_error("the private key file is not a PEM private key");
  // Ownership is taken before the type test so that a key of another type is freed when the test
  // throws.
  Ed25519PrivateKey owned(key);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519)
    throw std::runtime_error("the private key is not an Ed25519 key");
  return owned;
}

SecretText Ed25519PrivateKey::to_pem() const {
  // This BIO takes its buffer from OpenSSL's secure heap where one has been set up. The null
  // cipher makes the PEM unencrypted.
  BioPtr bio(BIO_new(BIO_s_secmem()), &BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1)
    throw std::runtime_error("cannot encode the private key");
  char* data = nullptr;
  // The pointer is borrowed from the BIO, so the text is copied out before the BIO is freed on
  // return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return SecretText(std::string(data, static_cast<std::size_t>(length)));
}

std::string Ed25519PrivateKey::public_key() const {
  std::string out(32, '\0');
  // OpenSSL reads length as the room available and writes back the bytes produced, hence the
  // second test against 32.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()),
                                  &length) != 1 ||
      length != 32)
    throw std::runtime_error("cannot read the public key");
  return out;
}

std::string Ed25519PrivateKey::sign(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  // The digest argument stays null because Ed25519 does its own hashing, and the message must go
  // in whole through the one-shot call, as OpenSSL offers no piecewise update for it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != 64)
    throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

}  // namespace pellor_tessel::feed
