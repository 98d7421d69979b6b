// Key material of the quarantine vault: the per-state-directory device root, the per-entry
// envelope that wraps a fresh content key under a key derived from the root, the metadata MAC,
// and the streaming AES-256-GCM and SHA-256 the vault's content passes through. Nothing is
// kept in memory between calls; every refusal is a QuarantineError.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pellor_tessel/core/json.hpp"

namespace pellor_tessel::vault {

inline constexpr const char* DEVICE_KEY_SCHEMA = "ambrel.device-root.v1";
inline constexpr const char* VAULT_FORMAT = "AMV2";
inline constexpr const char* VAULT_PROFILE = "ambrel-quarantine-aes256gcm-v1";
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t SALT_BYTES = 32;
inline constexpr std::size_t TAG_BYTES = 16;

// Fixed labels of the entry format; each ends with one NUL byte. Changing any of them makes
// every existing device root and entry unreadable.
inline constexpr std::string_view DPAPI_ENTROPY{"ambrel.device-root.dpapi.v01\0", 29};
inline constexpr std::string_view WRAP_INFO{"ambrel.quarantine.key-wrap.v01\0", 31};
inline constexpr std::string_view MAC_INFO{"ambrel.quarantine.metadata-mac.v01\0", 35};

inline constexpr const char* PROTECTION_DPAPI = "windows-dpapi-current-user";
inline constexpr const char* PROTECTION_PREVIEW = "filesystem-0600-preview";

// Key bytes that are wiped (OPENSSL_cleanse) when they go out of scope. Move-only.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }
  // Clears the bytes now and leaves the value empty.
  void wipe() noexcept;
  const std::string& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }

 private:
  std::string bytes_;
};

// The unsealed device root and the protection kind under which it is stored.
struct DeviceRoot {
  SecretBytes key;
  std::string protection;
};

// Per-entry wrapping parameters: HKDF salt, key-wrap nonce, wrapped content key (ciphertext
// followed by the GCM tag) and the nonce the entry's content is encrypted with.
struct VaultEnvelope {
  std::string salt;
  std::string wrap_nonce;
  std::string wrapped_key;
  std::string content_nonce;

  // The nine-member JSON form stored as the entry metadata's "vault".
  json::Value to_json(const std::string& protection) const;
  // Parses the JSON form; throws QuarantineError with the member that is wrong.
  static VaultEnvelope from_dict(const json::Value& value);
};

// state_dir/vault/keys/device-root.json.
std::string device_root_path(const std::string& state_dir);

// Reads (and where needed unseals) the device root anew. With create, a missing root is made
// first; two processes creating it at once end up with the same stored key, and an existing
// record is never replaced. Throws QuarantineError; OsError while creating.
DeviceRoot load_device_root(const std::string& state_dir, bool create);

// Draws a content key and the envelope that wraps it for entry_id under aad. The caller owns
// the returned key and lets it wipe itself.
std::pair<VaultEnvelope, SecretBytes> create_envelope(const DeviceRoot& device,
                                                      const std::string& entry_id,
                                                      std::string_view aad);
// Returns the content key, or throws QuarantineError when the wrap does not authenticate.
SecretBytes unwrap_content_key(const DeviceRoot& device, const std::string& entry_id,
                               const VaultEnvelope& envelope, std::string_view aad);

// A copy of metadata with "metadata_mac" recomputed over every other member.
json::Value sign_metadata(const DeviceRoot& device, const json::Value& metadata);
// Throws QuarantineError unless metadata's "metadata_mac" is the MAC of its other members.
void verify_metadata(const DeviceRoot& device, const json::Value& metadata);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// Strict standard base64 of a JSON member, with "{label} must be base64 text" and
// "{label} is invalid base64"; with expected_length, "{label} length is invalid".
std::string decode_base64_member(const json::Value& value, const std::string& label);
std::string decode_base64_member(const json::Value& value, const std::string& label,
                                 std::size_t expected_length);

// Lower-case hexadecimal text of bytes.
std::string hex_lower(std::string_view bytes);

struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One AES-256-GCM operation over a stream: the AAD goes in first, then the content in pieces.
class GcmStream {
 public:
  enum class Direction { Encrypt, Decrypt };
  GcmStream(Direction direction, const SecretBytes& key, std::string_view nonce,
            std::string_view aad);
  // Transforms one piece; output has the same length as input.
  void update(const unsigned char* input, std::size_t size, unsigned char* output);
  // Encryption: finishes and returns the 16-byte tag.
  std::string finish_encrypt();
  // Decryption: finishes against tag; returns whether the tag verified.
  [[nodiscard]] bool finish_decrypt(std::string_view tag);

 private:
  Direction direction_;
  std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> ctx_;
};

// Streaming SHA-256 with the lower-case hexadecimal result.
class Sha256Stream {
 public:
  Sha256Stream();
  void update(const void* data, std::size_t size);
  std::string hex_digest();

 private:
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx_;
};

}  // namespace pellor_tessel::vault
