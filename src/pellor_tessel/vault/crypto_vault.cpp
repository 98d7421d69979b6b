/*
 * Manages the keys of the quarantine vault: one device root key on disk, from which HKDF derives a
 * wrapping key per entry and a key that authenticates metadata. load_device_root must come first,
 * since the envelope and metadata functions take its result. create_envelope makes a random
 * content key and encrypts it under the wrapping key; unwrap_content_key reverses that with the
 * same entry id and associated data. GcmStream does the AES-256-GCM work in a fixed order of
 * construction, updates and one finish. Unacceptable vault data raises QuarantineError, while
 * OpenSSL failures raise runtime_error.
 */
#include "pellor_tessel/vault/crypto_vault.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/encoding.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/state_folder.hpp"
#include "pellor_tessel/platform/dpapi.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::vault {
namespace {

// Upper bound for reading the record, applied before it is parsed.
constexpr std::size_t MAX_DEVICE_ROOT_BYTES = 65536;
constexpr const char* KEYS_FOLDER = "vault/keys";
constexpr const char* DEVICE_ROOT_NAME = "device-root.json";
// The record holds 4 values (the object and its three members).
constexpr std::size_t MAX_DEVICE_ROOT_VALUES = 16;

[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("OpenSSL operation failed: ") + what);
}

// These deleters let unique_ptr release the OpenSSL handles on each way out, including the throws
// of openssl_failure.
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

bool is_windows_platform() {
  return platform::dpapi_platform();
}

// Whether the object's member names are exactly the given ones.
bool has_exactly(const json::Value& object, std::initializer_list<std::string_view> names) {
  // Equal counts plus the presence of each given name leave no room for an extra member. This
  // relies on the given names being distinct.
  if (!object.is_object() || object.size() != names.size()) return false;
  for (const auto name : names)
    if (!object.contains(name)) return false;
  return true;
}

// HKDF-SHA-256 (RFC 5869) of the device root into a 32-byte key.
SecretBytes derive_key(const SecretBytes& root, std::string_view salt, std::string_view info) {
  // The context is declared after the algorithm it was made from and is therefore released before
  // it.
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) openssl_failure("HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) openssl_failure("HKDF context");
  // An absent salt means HashLen zero bytes; spelling it out keeps the rule visible.
  static const std::array<unsigned char, 32> zero_salt{};
  const void* salt_data = salt.empty() ? zero_salt.data() : static_cast<const void*>(salt.data());
  const std::size_t salt_size = salt.empty() ? zero_salt.size() : salt.size();
  // A writable array, because the parameter constructor takes a non-const char pointer; the length
  // 0 passed with it tells OpenSSL to measure the string.
  char digest[] = "SHA256";
  // The parameters only point at the root, salt and info buffers, so these must stay alive and
  // unchanged until the derivation has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(root.data()),
                                        root.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<void*>(salt_data),
                                        salt_size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  // The buffer gets its full size and moves into SecretBytes before the derivation, so the key is
  // written straight into its final holder with no plain string copy.
  std::string out(KEY_BYTES, '\0');
  SecretBytes key(std::move(out));
  if (EVP_KDF_derive(ctx.get(), const_cast<unsigned char*>(key.data()), KEY_BYTES, params) != 1)
    openssl_failure("HKDF derive");
  return key;
}

// The entry id is part of the HKDF info, so two entries get different wrapping keys even with the
// same root and salt. A wrapped key moved to another entry therefore fails authentication.
SecretBytes wrap_key(const DeviceRoot& device, const std::string& entry_id, std::string_view salt) {
  std::string info(WRAP_INFO);
  info += entry_id;
  return derive_key(device.key, salt, info);
}

std::string hmac_sha256(const SecretBytes& key, std::string_view data) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) openssl_failure("HMAC fetch");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) openssl_failure("HMAC context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) openssl_failure("HMAC init");
  if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
      1)
    openssl_failure("HMAC update");
  // EVP_MAX_MD_SIZE covers any digest OpenSSL offers; out_size then cuts the result to the 32
  // bytes of SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t out_size = 0;
  if (EVP_MAC_final(ctx.get(), out, &out_size, sizeof out) != 1) openssl_failure("HMAC final");
  return std::string(reinterpret_cast<const char*>(out), out_size);
}

// The MAC cannot cover itself, so it is removed from a copy first; signed and unsigned metadata
// thus give the same result. The key uses its own info string, which keeps it apart from the
// wrapping keys.
std::string compute_mac(const DeviceRoot& device, const json::Value& metadata) {
  json::Value body = metadata;
  body.erase("metadata_mac");
  const SecretBytes key = derive_key(device.key, {}, MAC_INFO);
  // The canonical form is hashed, so the result does not depend on how the stored text was laid
  // out. The 32 bytes become 64 hex digits, the length verify_metadata demands.
  return hex_encode(hmac_sha256(key, json::canonical_json_bytes(body)));
}

// Runs a DPAPI call; its failures are refusals of the vault.
template <typename Call>
std::string sealed_by_dpapi(Call call) {
  // Only ServiceError is translated; other exceptions pass through unchanged.
  try {
    return call();
  } catch (const platform::ServiceError& e) {
    throw QuarantineError(e.what());
  }
}

// Writes a new device-root record without ever replacing one: the record is completed under a
// hidden name and then linked into place, which fails if another process got there first. The
// loser simply reads the winner's record.
void create_device_root(const StateFolder& keys) {
  const SecretBytes key(platform::random_bytes(KEY_BYTES));
  std::string kind;
  SecretBytes protected_key;
  // On Windows the key is sealed by DPAPI before it is stored. Elsewhere the record holds the key
  // itself in base64, and the protection member says which form it is.
  if (is_windows_platform()) {
    kind = PROTECTION_DPAPI;
    protected_key = SecretBytes(
        sealed_by_dpapi([&] { return platform::dpapi_protect(key.bytes(), DPAPI_ENTROPY); }));
  } else {
    kind = PROTECTION_PREVIEW;
    protected_key = SecretBytes(key.bytes());
  }
  const json::Value record{{"schema", DEVICE_KEY_SCHEMA},
                           {"protection", kind},
                           {"protected_key", base64_encode(protected_key.bytes())}};
  // The text contains the encoded key, so it is held as SecretBytes like the key.
  const SecretBytes text(json::readable_json(record) + "\n");
  // The outcome is not examined here: load_device_root reads the record afterwards, whoever
  // created it.
  keys.create_new(DEVICE_ROOT_NAME, text.bytes(), 0600);
}

}  // namespace

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.wipe();
}

// The old content is wiped before it is replaced. Without the self-assignment test, that wipe
// would destroy the very value being moved.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again. It has to run before clear, which sets the size to 0 and would leave nothing to wipe.
void SecretBytes::wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

std::string decode_base64_member(const json::Value& value, const std::string& label) {
  if (!value.is_string()) throw QuarantineError(label + " must be base64 text");
  std::optional<std::string> out = base64_decode(value.as_string());
  if (!out) throw QuarantineError(label + " is invalid base64");
  return std::move(*out);
}

// The length is that of the decoded bytes, not of the base64 text.
std::string decode_base64_member(const json::Value& value, const std::string& label,
                                 std::size_t expected_length) {
  std::string out = decode_base64_member(value, label);
  if (out.size() != expected_length) throw QuarantineError(label + " length is invalid");
  return out;
}

std::string device_root_path(const std::string& state_dir) {
  return join_path(join_path(state_dir, KEYS_FOLDER), DEVICE_ROOT_NAME);
}

// With create set, a missing folder and record are made; without it, their absence is an error. A
// record just created is read back and validated like an old one, so processes racing to create it
// all end up with the key that reached the disk.
DeviceRoot load_device_root(const std::string& state_dir, bool create) {
  // The key folder and the record are reached without following a link: a link in place of
  // vault/ or vault/keys/ must not carry a new device root elsewhere. Creating them fails with
  // the system's own failure; reading is refused in the vault's words.
  std::optional<StateFolder> keys;
  try {
    // Creating yields a folder with mode 0700, while opening an existing one may yield nothing.
    keys = create ? StateFolder(state_dir, KEYS_FOLDER, true, 0700)
                  : StateFolder::open_existing(state_dir, KEYS_FOLDER);
  } catch (const OsError& e) {
    if (create) throw;
    throw QuarantineError(std::string("cannot read device root key: ") + e.what());
  }
  // keys can be empty only when create is false, and that case throws on the next line, so
  // create_device_root is never given an empty optional.
  if (!keys || !keys->contains(DEVICE_ROOT_NAME)) {
    if (!create) throw QuarantineError("device root key is unavailable");
    create_device_root(*keys);
  }
  json::Value record;
  {
    // The block limits the raw text to reading and parsing; it is gone before the checks below
    // begin.
    SecretBytes raw;
    try {
      BoundedRead read = keys->read(DEVICE_ROOT_NAME, MAX_DEVICE_ROOT_BYTES);
      // The bytes are moved into SecretBytes before the size test, so they are in its care even
      // when that test throws.
      raw = SecretBytes(std::move(read.bytes));
      // A record is a few hundred bytes; anything past the bound cannot be one.
      if (read.too_large) throw QuarantineError("device root key record is invalid");
    } catch (const OsError& e) {
      throw QuarantineError(std::string("cannot read device root key: ") + e.what());
    }
    try {
      record = json::strict_json_loads(raw.bytes(), MAX_DEVICE_ROOT_VALUES);
    } catch (const json::TooManyValuesError&) {
      // As a record past the byte bound: too large to be one.
      throw QuarantineError("device root key record is invalid");
    } catch (const json::ParseError& e) {
      throw QuarantineError(std::string("cannot read device root key: ") + e.what());
    }
  }
  // The parsed record holds a base64 copy of the key. This guard overwrites it on each exit from
  // here on, including the many throws, and must be declared after record so that it is destroyed
  // first.
  struct RecordWiper {
    json::Value& record;
    ~RecordWiper() {
      if (json::Value* v = record.find("protected_key"); v && v->is_string()) {
        std::string& text = const_cast<std::string&>(v->as_string());
        OPENSSL_cleanse(text.data(), text.size());
      }
    }
  } wiper{record};
  // The member check comes before the lookups below, which dereference find without testing for
  // null.
  if (!has_exactly(record, {"schema", "protection", "protected_key"}))
    throw QuarantineError("device root key record is invalid");
  const json::Value& schema = *record.find("schema");
  if (!schema.is_string() || schema.as_string() != DEVICE_KEY_SCHEMA)
    throw QuarantineError("unsupported device root key schema");
  const json::Value& protection = *record.find("protection");
  if (!protection.is_string()) throw QuarantineError("device root protection must be text");
  // No length is demanded yet, because a DPAPI blob is not the size of the key inside it. The
  // key's own length is checked once it has been opened.
  SecretBytes decoded(decode_base64_member(*record.find("protected_key"), "protected device root"));

  const std::string& kind = protection.as_string();
  DeviceRoot device;
  // Each protection belongs to one kind of platform: a DPAPI record is refused outside Windows and
  // an unsealed one is refused on Windows. A state directory moved between the two therefore does
  // not open.
  if (kind == PROTECTION_DPAPI) {
    if (!is_windows_platform())
      throw QuarantineError("Windows DPAPI device root cannot be opened on this platform");
    device.key = SecretBytes(
        sealed_by_dpapi([&] { return platform::dpapi_unprotect(decoded.bytes(), DPAPI_ENTROPY); }));
  } else if (kind == PROTECTION_PREVIEW) {
    if (is_windows_platform())
      throw QuarantineError("unsealed preview device root is refused on Windows");
    device.key = std::move(decoded);
  } else {
    throw QuarantineError("unsupported device root protection");
  }
  // Checked after both branches, so an unsealed record and an opened DPAPI blob meet the same
  // rule.
  if (device.key.size() != KEY_BYTES) throw QuarantineError("device root key length is invalid");
  device.protection = kind;
  return device;
}

// The envelope does not store the protection, so the caller passes it in. The names and fixed
// texts here must match those that from_json demands.
json::Value VaultEnvelope::to_json(const std::string& protection) const {
  return json::Value{{"format", VAULT_FORMAT},
                     {"profile", VAULT_PROFILE},
                     {"cipher", "AES-256-GCM"},
                     {"key_derivation", "HKDF-SHA-256"},
                     {"device_key_protection", protection},
                     {"salt", base64_encode(salt)},
                     {"wrap_nonce", base64_encode(wrap_nonce)},
                     {"wrapped_key", base64_encode(wrapped_key)},
                     {"content_nonce", base64_encode(content_nonce)}};
}

// Accepts only the exact members and fixed algorithm names that to_json writes. The protection is
// checked against the known kinds but not kept in the result.
VaultEnvelope VaultEnvelope::from_json(const json::Value& value) {
  if (!value.is_object()) throw QuarantineError("vault envelope must be an object");
  if (!has_exactly(value, {"format", "profile", "cipher", "key_derivation", "device_key_protection",
                           "salt", "wrap_nonce", "wrapped_key", "content_nonce"}))
    throw QuarantineError("vault envelope fields are invalid");
  const std::pair<const char*, const char*> fixed[] = {{"format", VAULT_FORMAT},
                                                       {"profile", VAULT_PROFILE},
                                                       {"cipher", "AES-256-GCM"},
                                                       {"key_derivation", "HKDF-SHA-256"}};
  // These members name the format and algorithms. A different value is refused, never used to
  // choose another algorithm.
  for (const auto& [field, expected] : fixed) {
    const json::Value& v = *value.find(field);
    if (!v.is_string() || v.as_string() != expected)
      throw QuarantineError(std::string("unsupported vault envelope field: ") + field);
  }
  const json::Value& protection = *value.find("device_key_protection");
  if (!protection.is_string() ||
      (protection.as_string() != PROTECTION_DPAPI && protection.as_string() != PROTECTION_PREVIEW))
    throw QuarantineError("unsupported device-key protection");
  VaultEnvelope envelope;
  envelope.salt = decode_base64_member(*value.find("salt"), "vault salt", SALT_BYTES);
  envelope.wrap_nonce =
      decode_base64_member(*value.find("wrap_nonce"), "key-wrap nonce", NONCE_BYTES);
  // The wrapped key is the encrypted key followed by its GCM tag, hence the sum of both lengths.
  envelope.wrapped_key =
      decode_base64_member(*value.find("wrapped_key"), "wrapped key", KEY_BYTES + TAG_BYTES);
  envelope.content_nonce =
      decode_base64_member(*value.find("content_nonce"), "content nonce", NONCE_BYTES);
  return envelope;
}

// Returns the envelope to store and the content key in clear for encrypting the payload. The entry
// id and associated data are not recorded in the envelope, so the caller must supply the same ones
// when unwrapping.
std::pair<VaultEnvelope, SecretBytes> create_envelope(const DeviceRoot& device,
                                                      const std::string& entry_id,
                                                      std::string_view aad) {
  SecretBytes content_key(platform::random_bytes(KEY_BYTES));
  VaultEnvelope envelope;
  envelope.salt = platform::random_bytes(SALT_BYTES);
  // The wrap nonce goes with the wrapping key and is used up here; the content nonce is only
  // generated, for use with the content key.
  envelope.wrap_nonce = platform::random_bytes(NONCE_BYTES);
  envelope.content_nonce = platform::random_bytes(NONCE_BYTES);
  const SecretBytes key = wrap_key(device, entry_id, envelope.salt);
  GcmStream gcm(GcmStream::Direction::Encrypt, key, envelope.wrap_nonce, aad);
  // GCM output is as long as its input, so a buffer of KEY_BYTES is enough; the tag is appended
  // after it.
  std::string wrapped(KEY_BYTES, '\0');
  gcm.update(content_key.data(), KEY_BYTES, reinterpret_cast<unsigned char*>(wrapped.data()));
  wrapped += gcm.finish_encrypt();
  envelope.wrapped_key = std::move(wrapped);
  return {std::move(envelope), std::move(content_key)};
}

SecretBytes unwrap_content_key(const DeviceRoot& device, const std::string& entry_id,
                               const VaultEnvelope& envelope, std::string_view aad) {
  // Without this test the subtraction below would wrap around for a wrapped key shorter than the
  // tag and ask for a huge buffer.
  if (envelope.wrapped_key.size() < TAG_BYTES)
    throw QuarantineError("vault content-key authentication failed");
  const SecretBytes key = wrap_key(device, entry_id, envelope.salt);
  const std::size_t body = envelope.wrapped_key.size() - TAG_BYTES;
  SecretBytes content_key(std::string(body, '\0'));
  GcmStream gcm(GcmStream::Direction::Decrypt, key, envelope.wrap_nonce, aad);
  // The decrypted bytes are written before the tag has been checked. They stay in this local
  // buffer and are returned only once finish_decrypt accepts the tag.
  gcm.update(reinterpret_cast<const unsigned char*>(envelope.wrapped_key.data()), body,
             const_cast<unsigned char*>(content_key.data()));
  if (!gcm.finish_decrypt(std::string_view(envelope.wrapped_key).substr(body)))
    throw QuarantineError("vault content-key authentication failed");
  // from_json already fixes the length, but an envelope filled in another way could authenticate
  // with a key of a different size.
  if (content_key.size() != KEY_BYTES)
    throw QuarantineError("unwrapped content key length is invalid");
  return content_key;
}

// Works on a copy and replaces any MAC already there, so signing metadata twice with the same root
// gives the same result.
json::Value sign_metadata(const DeviceRoot& device, const json::Value& metadata) {
  json::Value signed_copy = metadata;
  signed_copy.erase("metadata_mac");
  const std::string mac = compute_mac(device, signed_copy);
  signed_copy.set("metadata_mac", mac);
  return signed_copy;
}

void verify_metadata(const DeviceRoot& device, const json::Value& metadata) {
  const json::Value* mac = metadata.find("metadata_mac");
  // The length test is also what keeps the comparison below inside both strings, since it reads 64
  // characters from each.
  if (!mac || !mac->is_string() || mac->as_string().size() != 64)
    throw QuarantineError("vault metadata MAC is invalid");
  const std::string expected = compute_mac(device, metadata);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
  // how much of a MAC was right.
  if (CRYPTO_memcmp(expected.data(), mac->as_string().data(), expected.size()) != 0)
    throw QuarantineError("vault metadata authentication failed");
}

// Leaves the stream ready for data: cipher, nonce length, key with nonce, then associated data. A
// key and nonce pair must not be used for a second encryption, as GCM loses its protection when a
// nonce repeats.
GcmStream::GcmStream(Direction direction, const SecretBytes& key, std::string_view nonce,
                     std::string_view aad)
    : direction_(direction), ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) openssl_failure("cipher context");
  if (key.size() != KEY_BYTES || nonce.size() != NONCE_BYTES)
    throw std::invalid_argument("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
  const bool encrypt = direction == Direction::Encrypt;
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // Initialised in two steps because the nonce length has to be set after the cipher is chosen and
  // before the nonce is given.
  if (init(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
    openssl_failure("GCM init");
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES),
                          nullptr) != 1)
    openssl_failure("GCM nonce length");
  if (init(ctx_.get(), nullptr, nullptr, key.data(),
           reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    openssl_failure("GCM key");
  int out_len = 0;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // A null output marks the input as associated data, which is authenticated but not encrypted. It
  // has to be supplied before the first update.
  if (!aad.empty() &&
      update(ctx_.get(), nullptr, &out_len, reinterpret_cast<const unsigned char*>(aad.data()),
             static_cast<int>(aad.size())) != 1)
    openssl_failure("GCM associated data");
}

// May be called repeatedly to process data in pieces. output needs room for size bytes, and a
// piece must fit in an int, the length type OpenSSL takes.
void GcmStream::update(const unsigned char* input, std::size_t size, unsigned char* output) {
  if (size == 0) return;
  int out_len = 0;
  auto fn = direction_ == Direction::Encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // GCM holds back no partial block, so a piece of 5 bytes yields 5 bytes at once; a different
  // count is treated as a failure.
  if (fn(ctx_.get(), output, &out_len, input, static_cast<int>(size)) != 1 ||
      static_cast<std::size_t>(out_len) != size)
    openssl_failure("GCM update");
}

// Call once after the last update: the tag covers the associated data and all the data, and exists
// only after the final step. That step adds no bytes in GCM, hence the demand for zero output.
std::string GcmStream::finish_encrypt() {
  unsigned char tail[16];
  int out_len = 0;
  if (EVP_EncryptFinal_ex(ctx_.get(), tail, &out_len) != 1 || out_len != 0)
    openssl_failure("GCM final");
  std::string tag(TAG_BYTES, '\0');
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES),
                          tag.data()) != 1)
    openssl_failure("GCM tag");
  return tag;
}

// A wrong tag, in length or in value, gives false and leaves the refusal to the caller; an
// exception means that OpenSSL could not take the tag.
bool GcmStream::finish_decrypt(std::string_view tag) {
  if (tag.size() != TAG_BYTES) return false;
  // OpenSSL takes the tag through a non-const pointer, so it is given a copy.
  std::string copy(tag);
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES),
                          copy.data()) != 1)
    openssl_failure("GCM tag");
  unsigned char tail[16];
  int out_len = 0;
  // The tag is compared in this final step, so it has to be set beforehand. Until this returns
  // true, the output of earlier updates is unauthenticated and must not be used.
  return EVP_DecryptFinal_ex(ctx_.get(), tail, &out_len) == 1;
}

}  // namespace pellor_tessel::vault
