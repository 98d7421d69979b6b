// Test helpers for the signed rule feed: a signing key, a fixed clock, valid payloads and
// envelopes signed over their canonical bytes.
#pragma once

#include <string>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/fields.hpp"
#include "pellor_tessel/feed/keyring.hpp"
#include "pellor_tessel/feed/signing.hpp"

namespace pellor_tessel::testing {

// Cuts off the final Z and parses the rest. The result is dereferenced unchecked, so the text must
// be a valid time.
inline UtcTime at(const std::string& text) {
  return *parse_rfc3339_utc_body(text.substr(0, text.size() - 1));
}

// Each object makes its own key pair, so feeds signed by one are refused under the keyring of
// another, although both use the id "test-key".
struct FeedSigner {
  feed::Ed25519PrivateKey key = feed::Ed25519PrivateKey::generate();
  std::string key_id = "test-key";
  UtcTime now = at("2025-03-01T12:00:00Z");

  json::Value rule(const std::string& id, const std::string& kind = "literal") const {
    // The digest is in upper case on purpose: it is valid input that the reader must turn into
    // lower case.
    const std::string value = kind == "literal" ? base64_encode("needle") : std::string(64, 'A');
    return json::Value{{"id", id},          {"name", "Rule " + id}, {"description", "test rule"},
                       {"source", "tests"}, {"kind", kind},         {"severity", "high"},
                       {"value", value}};
  }
  json::Value payload(int64_t sequence = 5) const {
    return json::Value{{"schema", "pellor.tessel.rules.v1"},
                       {"sequence", sequence},
                       {"generated_at", "2025-03-01T11:59:00Z"},
                       {"expires_at", "2025-03-31T00:00:00Z"},
                       {"rules", json::Array{rule("test:literal"), rule("test:digest", "sha256")}}};
  }
  // Signs the body as it is at this moment. Edit the body before this call to get a validly signed
  // feed, or the returned envelope to get a broken signature.
  json::Value envelope(const json::Value& body) const {
    return json::Value{{"schema", "pellor.tessel.feed.v1"},
                       {"algorithm", "ed25519"},
                       {"key_id", key_id},
                       {"signature", base64_encode(key.sign(json::canonical_json_bytes(body)))},
                       {"payload", body}};
  }
  std::string document(const json::Value& body) const {
    return json::readable_json(envelope(body)) + "\n";
  }
  // The key without a validity window, as the feed verifier sees it.
  feed::TrustedKey trusted() const {
    return feed::TrustedKey{key_id, key.public_key(), "active", std::nullopt, std::nullopt};
  }
  feed::Keyring keyring() const {
    feed::Keyring ring;
    ring.add(trusted());
    return ring;
  }
  // Describes the same key as trusted() in JSON form, with no window members, since these are
  // optional.
  json::Value keyring_document() const {
    return json::Value{
        {"schema", "pellor.tessel.keyring.v1"},
        {"keys", json::Array{json::Value{{"key_id", key_id},
                                         {"algorithm", "ed25519"},
                                         {"status", "active"},
                                         {"public_key", base64_encode(key.public_key())}}}}};
  }
};

}  // namespace pellor_tessel::testing
