// Feed verification past the signature. An input that parses as an object is made validly
// signed by the fuzz-only test key: an object with a "payload" member is an envelope whose
// "signature" (when present) is replaced by the signature of its payload, so mutations of the
// envelope's other members are tested; any other object is a payload that gets wrapped in a
// signed envelope, so every mutation reaches the payload and rule validation. Other inputs are
// verified as they are. A verified feed must verify again from its installed
// (pretty-printed) form with the same payload digest and rules.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_test_key.hpp"
#include "pellor_tessel/core/encoding.hpp"
#include "pellor_tessel/core/errors.hpp"

using namespace pellor_tessel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::TestSigner signer;
  static const feed::Keyring keyring = signer.keyring();
  static const UtcTime now = fuzz::fixed_now();

  const std::string raw(reinterpret_cast<const char*>(data), size);
  std::string document = raw;
  try {
    json::Value value = json::strict_json_loads(raw);
    if (value.is_object() && value.contains("payload")) {
      const json::Value& payload = *value.find("payload");
      if (value.contains("signature") && payload.is_object())
        value.set("signature", base64_encode(signer.sign(json::canonical_json_bytes(payload))));
      document = json::compact_json_line(value);
    } else if (value.is_object()) {
      document = json::compact_json_line(signer.envelope(std::move(value)));
    }
  } catch (const json::ParseError&) {
  }
  feed::VerifiedFeed verified;
  try {
    verified = feed::verify_feed_document(document, keyring, now);
  } catch (const FeedError&) {
    return 0;
  }
  if (verified.sequence < 1 || verified.key_id != fuzz::TEST_KEY_ID ||
      verified.rules.size() > feed::MAX_RULES)
    std::abort();
  if (!(verified.generated_at < verified.expires_at) || !(now < verified.expires_at)) std::abort();
  for (const auto& rule : verified.rules) {
    if (rule.rule_id.starts_with(feed::RESERVED_RULE_PREFIX)) std::abort();
    const bool digest_ok = rule.digest && rule.digest->size() == 64 && !rule.literal;
    const bool literal_ok = rule.literal && !rule.literal->empty() &&
                            rule.literal->size() <= feed::MAX_LITERAL_BYTES && !rule.digest;
    if (rule.kind == RuleKind::Sha256 ? !digest_ok : !literal_ok) std::abort();
  }
  const feed::VerifiedFeed installed =
      feed::verify_feed_document(json::readable_json(verified.document), keyring, now);
  if (installed.payload_sha256 != verified.payload_sha256 || !(installed.rules == verified.rules))
    std::abort();
  return 0;
}
