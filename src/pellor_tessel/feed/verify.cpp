#include "pellor_tessel/feed/verify.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/feed/fields.hpp"

namespace pellor_tessel::feed {

namespace {
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const json::Value& member(const json::Value& object, std::string_view name) {
  return *object.find(name);  // callers have checked the member set
}

// A label such as "rules[12].description", kept on the stack: labels are read only when a check
// fails, and a feed has thousands of fields.
class FieldLabel {
 public:
  FieldLabel(std::string_view at, std::string_view field) {
    size_ = std::min(at.size() + field.size(), sizeof text_);
    const std::size_t head = std::min(at.size(), size_);
    std::memcpy(text_, at.data(), head);
    std::memcpy(text_ + head, field.data(), size_ - head);
  }
  operator std::string_view() const { return {text_, size_}; }

 private:
  char text_[48];
  std::size_t size_;
};

// The text of a checked string member, moved out of the record when it is consumed.
std::string take_text(json::Value& record, std::string_view name, bool consume) {
  std::string& text = record.find(name)->as_string();
  return consume ? std::move(text) : text;
}

// Checks one rule record. With consume, the rule takes the record's texts (the pattern decoded
// where it stands) instead of copying them.
Rule validate_rule(json::Value& record, std::size_t index, bool consume) {
  char at_text[32];
  const std::string_view at(at_text, static_cast<std::size_t>(std::snprintf(at_text, sizeof at_text,
                                                                            "rules[%zu]", index)));
  if (!record.is_object()) throw FeedError(std::string(at) + " must be an object");
  require_exact_members(record,
                        {"id", "name", "description", "source", "kind", "severity", "value"}, at);
  Rule rule;
  const std::string& id =
      require_bounded_text(member(record, "id"), FieldLabel(at, ".id"), 3, RULE_ID_MAX_CHARS);
  if (!matches_rule_id(id) || id.starts_with(RESERVED_RULE_PREFIX))
    throw FeedError(std::string(at) + ".id has an invalid or reserved format");
  (void)require_bounded_text(member(record, "name"), FieldLabel(at, ".name"), 1,
                             RULE_NAME_MAX_CHARS);
  (void)require_bounded_text(member(record, "description"), FieldLabel(at, ".description"), 1,
                             RULE_DESCRIPTION_MAX_CHARS);
  (void)require_bounded_text(member(record, "source"), FieldLabel(at, ".source"), 1,
                             RULE_SOURCE_MAX_CHARS);
  const json::Value& kind = member(record, "kind");
  const std::optional<RuleKind> parsed_kind =
      kind.is_string() ? parse_rule_kind(kind.as_string()) : std::nullopt;
  if (!parsed_kind) throw FeedError(std::string(at) + ".kind must be sha256 or literal");
  rule.kind = *parsed_kind;
  const json::Value& severity = member(record, "severity");
  const std::optional<Severity> parsed_severity =
      severity.is_string() ? parse_severity(severity.as_string()) : std::nullopt;
  if (!parsed_severity) throw FeedError(std::string(at) + ".severity is invalid");
  rule.severity = *parsed_severity;
  json::Value& value = *record.find("value");
  const FieldLabel value_label(at, ".value");
  if (rule.kind == RuleKind::Sha256) {
    std::string digest = require_bounded_text(value, value_label, 64, 64);
    for (auto& c : digest)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!is_sha256_hex(digest))
      throw FeedError(std::string(at) + ".value must be a SHA-256 hex digest");
    rule.digest = std::move(digest);
  } else {
    std::string literal = consume ? require_base64(std::move(value), value_label)
                                  : require_base64(value, value_label);
    if (literal.empty() || literal.size() > MAX_LITERAL_BYTES)
      throw FeedError(std::string(at) + ".value must decode to 1.." +
                      std::to_string(MAX_LITERAL_BYTES) + " bytes");
    rule.literal = std::move(literal);
  }
  rule.rule_id = take_text(record, "id", consume);
  rule.name = take_text(record, "name", consume);
  rule.description = take_text(record, "description", consume);
  rule.source = take_text(record, "source", consume);
  return rule;
}
}  // namespace

bool ed25519_verify(std::string_view public_key, std::string_view signature,
                    std::string_view message) {
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(public_key.data()),
                                          public_key.size()),
              &EVP_PKEY_free);
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

namespace {
VerifiedFeed check_payload(json::Value& payload, const std::string& signed_bytes, UtcTime now,
                           bool consume);

// An Ed25519 verification running on a thread of its own (on the calling thread when none can
// be had); passed() waits for its verdict, and the destructor for the thread.
class SignatureCheck {
 public:
  SignatureCheck(std::string_view public_key, std::string_view signature,
                 std::string_view message) {
    auto run = [this, public_key, signature, message]() noexcept {
      try {
        passed_ = ed25519_verify(public_key, signature, message);
      } catch (...) {
        failure_ = std::current_exception();
      }
    };
    // The library reads its configuration files on first use. Read here, on the calling
    // thread, before the two threads race to that first use, so that the same thread opens
    // them in every run (a failure here is met again, and reported, by the check itself).
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    try {
      thread_ = std::thread(run);
    } catch (const std::system_error&) {
      run();
    }
  }
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;
  ~SignatureCheck() {
    if (thread_.joinable()) thread_.join();
  }

  // Whether the signature is good; rethrows what the check itself failed with.
  bool passed() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return passed_;
  }

 private:
  bool passed_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// The verification; with storage (the string raw views), the text's storage is reused for the
// canonical bytes once parsed and the rules take their patterns from the parsed document, which
// is then not kept.
// too_many is the refusal of a document past MAX_FEED_VALUES in the caller's words.
VerifiedFeed verify(std::string_view raw, std::string* storage, const Keyring& keyring, UtcTime now,
                    const std::string& too_many) {
  if (raw.size() > MAX_FEED_BYTES)
    throw FeedError("feed is larger than " + std::to_string(MAX_FEED_BYTES) + " bytes");
  json::Value document = parse_feed_json(raw, MAX_FEED_VALUES, too_many);
  if (!document.is_object()) throw FeedError("feed root must be an object");
  require_exact_members(document, {"schema", "algorithm", "key_id", "payload", "signature"},
                        "feed envelope");
  const json::Value& schema = member(document, "schema");
  const json::Value& algorithm = member(document, "algorithm");
  if (!schema.is_string() || schema.as_string() != ENVELOPE_SCHEMA || !algorithm.is_string() ||
      algorithm.as_string() != "ed25519")
    throw FeedError("unsupported feed schema or signature algorithm");
  const std::string key_id = require_bounded_text(member(document, "key_id"), "key_id", 3, 128);
  const TrustedKey* key = keyring.find(key_id);
  if (!key) throw FeedError("feed key is not trusted: " + key_id);
  if (key->status != "active") throw FeedError("feed key is revoked: " + key_id);
  if (key->not_before && now < *key->not_before)
    throw FeedError("feed key is not valid yet: " + key_id);
  if (key->not_after && now >= *key->not_after) throw FeedError("feed key has expired: " + key_id);
  json::Value& payload = *document.find("payload");
  if (!payload.is_object()) throw FeedError("feed payload must be an object");
  std::string own_bytes;
  std::string& signed_bytes = storage ? *storage : own_bytes;
  if (!storage) own_bytes.reserve(raw.size());  // about the size of the text it was read from
  json::write_canonical_json(payload, signed_bytes);
  const std::string signature =
      require_base64(member(document, "signature"), "signature", ED25519_SIGNATURE_BYTES);
  // The signature is checked on a second thread while this one hashes the same bytes and checks
  // the payload's fields and rules (half the work of a large feed each); a refusal of the
  // payload is only given once the signature is known to be good, as if checked after it.
  SignatureCheck signature_check(key->public_key, signature, signed_bytes);
  std::exception_ptr refusal;
  VerifiedFeed feed;
  try {
    feed = check_payload(payload, signed_bytes, now, storage != nullptr);
  } catch (...) {
    refusal = std::current_exception();
  }
  if (!signature_check.passed()) throw FeedError("feed signature verification failed");
  if (refusal) std::rethrow_exception(refusal);
  feed.key_id = key_id;
  if (!storage) feed.document = std::move(document);
  return feed;
}

// The checks of the signed payload after its signature, and its digest.
VerifiedFeed check_payload(json::Value& payload, const std::string& signed_bytes, UtcTime now,
                           bool consume) {
  VerifiedFeed feed;
  feed.payload_sha256 = sha256_hex(signed_bytes);
  require_exact_members(payload, {"schema", "sequence", "generated_at", "expires_at", "rules"},
                        "signed payload");
  const json::Value& payload_schema = member(payload, "schema");
  if (!payload_schema.is_string() || payload_schema.as_string() != PAYLOAD_SCHEMA)
    throw FeedError("unsupported signed payload schema: " + quoted_value(payload_schema));
  // Only an integer literal that fits in int64 and is positive; bool and doubles are other types.
  const json::Value& sequence = member(payload, "sequence");
  if (!sequence.is_int64() || sequence.as_int() < 1)
    throw FeedError("sequence must be an integer between 1 and 2^63-1");
  const UtcTime generated_at = require_timestamp(member(payload, "generated_at"), "generated_at");
  const UtcTime expires_at = require_timestamp(member(payload, "expires_at"), "expires_at");
  if (generated_at > now + MAX_CLOCK_SKEW)
    throw FeedError("feed generated_at is too far in the future");
  if (expires_at <= now) throw FeedError("feed has expired");
  if (expires_at <= generated_at) throw FeedError("feed expiry must be later than generation time");
  if (expires_at - generated_at > MAX_FEED_LIFETIME)
    throw FeedError("feed validity window exceeds 90 days");
  json::Value& rules = *payload.find("rules");
  if (!rules.is_array() || rules.as_array().size() > MAX_RULES)
    throw FeedError("rules must be an array with at most " + std::to_string(MAX_RULES) +
                    " entries");

  feed.rules.reserve(rules.as_array().size());
  std::size_t index = 0;
  for (auto& record : rules.as_array())
    feed.rules.push_back(validate_rule(record, index++, consume));
  {
    std::unordered_set<std::string_view> ids;
    ids.reserve(feed.rules.size());
    for (const auto& rule : feed.rules)
      if (!ids.insert(rule.rule_id).second) throw FeedError("duplicate rule IDs are not allowed");
  }

  feed.sequence = sequence.as_int();
  feed.generated_at = generated_at;
  feed.expires_at = expires_at;
  return feed;
}
}  // namespace

VerifiedFeed verify_feed_document(std::string_view raw, const Keyring& keyring, UtcTime now) {
  return verify(raw, nullptr, keyring, now,
                "feed holds more than " + std::to_string(MAX_FEED_VALUES) + " JSON values");
}

VerifiedFeed verify_feed_rules(std::string raw, const Keyring& keyring, UtcTime now) {
  const std::string_view text = raw;
  // The installed feed: too many values is what too many bytes is to it.
  return verify(text, &raw, keyring, now, "installed feed exceeds the size limit");
}

VerifiedFeed verify_feed_document(std::string_view raw, const Keyring& keyring) {
  return verify_feed_document(raw, keyring, utc_now());
}

}  // namespace pellor_tessel::feed
