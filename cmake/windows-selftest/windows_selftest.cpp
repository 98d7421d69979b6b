// Proves, under Wine, that the cross toolchain and the static dependency prefix do what the
// program needs: posix threads, the libcrypto EVP calls, libcurl over OpenSSL, utf8proc, gmock.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <utf8proc.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Writes the high half of each byte first, as two lowercase digits, so 0xba becomes "ba"; the
// tests compare this text with expected values written the same way.
std::string hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Takes two digits at a time, so "f0f1" gives the bytes 0xf0 and 0xf1. The bound i + 1 < size
// drops an odd last digit, and std::stoi throws on a pair that does not start with a number.
Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(Toolchain, PosixThreadModelHasThreadsMutexesAndConditionVariables) {
  std::mutex mutex;
  std::condition_variable ready;
  int value = 0;
  std::thread worker([&] {
    std::lock_guard lock(mutex);
    value = 42;
    ready.notify_one();
  });
  {
    std::unique_lock lock(mutex);
    // The predicate covers both orders: if the worker has already set value and notified, the wait
    // returns at once instead of blocking on a notification that has passed.
    ready.wait(lock, [&] { return value != 0; });
  }
  // The worker uses the locals by reference, so it has to end before they do; destroying a
  // joinable std::thread would also terminate the process.
  worker.join();
  EXPECT_EQ(value, 42);
}

TEST(OpenSsl, Sha256OfAbc) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest sets length to the 32 bytes of a SHA-256 result. The rest of the larger buffer
  // stays unset, so only length bytes are compared.
  ASSERT_EQ(EVP_Digest("abc", 3, out, &length, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(hex(out, length), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(OpenSsl, HmacSha256Rfc4231Case2) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        &EVP_MAC_free);
  // The fetch gives null when no loaded provider offers the algorithm, so this is checked before a
  // context is made from it.
  ASSERT_TRUE(mac);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                &EVP_MAC_CTX_free);
  // The parameter constructor takes a non-const pointer and stores only the address, so the name
  // is a writable array that must outlive params. The size 0 makes OpenSSL measure the string
  // itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  ASSERT_EQ(EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                         params),
            1);
  ASSERT_EQ(
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()),
      1);
  ASSERT_EQ(EVP_MAC_final(ctx.get(), out, &length, sizeof out), 1);
  EXPECT_EQ(hex(out, length), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(OpenSsl, HkdfSha256Rfc5869Case1) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  ASSERT_TRUE(kdf);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  Bytes ikm(22, 0x0b), salt = unhex("000102030405060708090a0b0c"),
                       info = unhex("f0f1f2f3f4f5f6f7f8f9");
  char digest[] = "SHA256";
  // No mode is passed, so HKDF runs both its extract and its expand step. The parameters point
  // into the vectors, which must not be resized before the derive call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  // 42 bytes is more than one SHA-256 block, so the expand step has to run twice: 32 bytes come
  // from the first round and 10 from the second.
  unsigned char okm[42];
  ASSERT_EQ(EVP_KDF_derive(ctx.get(), okm, sizeof okm, params), 1);
  EXPECT_EQ(hex(okm, sizeof okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(OpenSsl, Aes256GcmRoundTripRefusesATamperedTag) {
  unsigned char key[32], iv[12], tag[16];
  ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
  ASSERT_EQ(RAND_bytes(iv, sizeof iv), 1);
  const std::string plain = "quarantined bytes";
  // Encrypting writes the captured tag and decrypting reads it, so a seal must come before an
  // open. Key and iv are shared too. On false, out is untrimmed and may hold unauthenticated
  // bytes, so callers use it only on true.
  auto run = [&](bool encrypt, const Bytes& in, Bytes& out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    out.assign(in.size() + 16, 0);
    int n = 0, m = 0;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
      return false;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1)
      return false;
    // The expected tag must be in place before the final call, because that is where decryption
    // compares it and fails on a mismatch.
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1)
      return false;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1) return false;
    // When encrypting, the tag exists only once the final call has finished.
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) return false;
    // GCM adds no padding, so the 17 bytes of plain text give 17 bytes of output and the 16 spare
    // ones are cut off here.
    out.resize(static_cast<std::size_t>(n + m));
    return true;
  };
  Bytes sealed, opened;
  ASSERT_TRUE(run(true, Bytes(plain.begin(), plain.end()), sealed));
  ASSERT_TRUE(run(false, sealed, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
  // One flipped bit, with key, iv and ciphertext unchanged, so the refusal that follows can come
  // only from the tag check.
  tag[0] ^= 1;
  EXPECT_FALSE(run(false, sealed, opened));
}

TEST(OpenSsl, Ed25519SignVerifyAndPkcs8PemRoundTrip) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> gen(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  ASSERT_TRUE(gen && EVP_PKEY_keygen_init(gen.get()) == 1 && EVP_PKEY_keygen(gen.get(), &raw) == 1);
  // Key generation allocates into raw because it starts as null; from here key owns the result.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);

  // The null cipher below writes the private key unencrypted, so the text goes to a secure-memory
  // BIO, which uses OpenSSL's secure heap when one is set up.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), &BIO_free);
  ASSERT_EQ(
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
      1);
  char* pem = nullptr;
  // pem points into the buffer owned by bio, and the read-only BIO made from it does not copy, so
  // bio must stay alive and unchanged until the key is loaded.
  const long pem_length = BIO_get_mem_data(bio.get(), &pem);
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem, static_cast<int>(pem_length)),
                                               &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> loaded(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  ASSERT_TRUE(loaded);

  const std::string message = "feed bytes";
  unsigned char signature[64];
  std::size_t signature_length = sizeof signature;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sign(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest is null, and the message must be signed in one
  // call instead of through updates.
  ASSERT_EQ(EVP_DigestSignInit(sign.get(), nullptr, nullptr, nullptr, loaded.get()), 1);
  ASSERT_EQ(EVP_DigestSign(sign.get(), signature, &signature_length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);

  unsigned char public_key[32];
  std::size_t public_length = sizeof public_key;
  // The public half comes from the generated key while the signature was made with the reloaded
  // one, so verification succeeds only if the PEM round trip kept the key.
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), public_key, &public_length), 1);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> verifier(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, public_length),
      &EVP_PKEY_free);
  auto verifies = [&](const std::string& text) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, verifier.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature, signature_length,
                            reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  };
  EXPECT_TRUE(verifies(message));
  EXPECT_FALSE(verifies("feed bytez"));
}

TEST(Curl, SpeaksOnlyHttpAndHttpsOverOpenSsl) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_THAT(std::string(info->ssl_version), testing::StartsWith("OpenSSL/3."));
  std::vector<std::string> protocols;
  for (const char* const* p = info->protocols; *p; ++p) protocols.emplace_back(*p);
  // Order does not matter but the set must match exactly: one more protocol, such as ftp, fails
  // the test.
  EXPECT_THAT(protocols, testing::UnorderedElementsAre("http", "https"));
}

// libcurl calls this with its SSL_CTX before the handshake, and a result other than CURLE_OK ends
// the transfer. The OpenSSL default paths honour SSL_CERT_FILE and SSL_CERT_DIR.
CURLcode trust_default_paths(CURL*, void* ssl_ctx, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

// PT_SELFTEST_HTTPS_URL names a local HTTPS server whose certificate chains to the CA in
// SSL_CERT_FILE; PT_SELFTEST_HTTPS_TRUSTED=0 says it does not, and the fetch must fail.
TEST(Curl, FetchesOverHttpsTrustingOpenSslDefaultPaths) {
  const char* url = std::getenv("PT_SELFTEST_HTTPS_URL");
  if (!url) GTEST_SKIP() << "PT_SELFTEST_HTTPS_URL is not set";
  const char* trusted = std::getenv("PT_SELFTEST_HTTPS_TRUSTED");
  // Only the exact text "0" expects a refusal; an unset variable or another value expects success.
  const bool expect_ok = !trusted || std::strcmp(trusted, "0") != 0;
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  std::string body;
  char error[CURL_ERROR_SIZE] = "";
  auto* h = easy.get();
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_URL, url), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
            CURLE_OK);
  // Null clears the CA file and directory that libcurl may have built in, leaving the callback
  // below as the source of trust. Otherwise a built-in bundle could decide the result.
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr)), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr)), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &trust_default_paths), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &body), CURLE_OK);
  // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
  // curl_easy_setopt needs.
  ASSERT_EQ(curl_easy_setopt(
                h, CURLOPT_WRITEFUNCTION,
                +[](char* data, std::size_t size, std::size_t count, void* user) {
                  static_cast<std::string*>(user)->append(data, size * count);
                  // libcurl may deliver the body in several pieces, and treats a return other than
                  // the byte count it passed as a write error.
                  return size * count;
                }),
            CURLE_OK);
  const CURLcode rc = curl_easy_perform(h);
  if (expect_ok) {
    EXPECT_EQ(rc, CURLE_OK) << error;
    EXPECT_FALSE(body.empty());
  } else {
    // The exact code matters: an unreachable server also fails the fetch, but must not count as a
    // refused certificate.
    EXPECT_EQ(rc, CURLE_PEER_FAILED_VERIFICATION) << error;
  }
}

TEST(Utf8proc, NormalisesToNfc) {
  // utf8proc allocates the result with malloc, hence std::free. The input is "e" plus U+0301 (cc
  // 81), three bytes, which compose to U+00E9 (c3 a9), two bytes.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> nfc(
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>("e\xcc\x81")), &std::free);
  ASSERT_TRUE(nfc);
  EXPECT_STREQ(reinterpret_cast<const char*>(nfc.get()), "\xc3\xa9");
}

}  // namespace
