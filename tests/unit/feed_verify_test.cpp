/*
 * Drives feed verification end to end with signed documents and compares exact refusal messages,
 * then checks the field readers below it directly. Each table case starts from a fresh payload or
 * envelope, applies an edit, serialises the result and passes it through refusal(), which turns
 * the outcome into comparable text. When the edit happens decides what is reached: an edit before
 * signing gets as far as the payload rules, while a payload edit after signing stops at the
 * signature. Many cases sit exactly on a limit with a neighbour one step beyond, measured against
 * the signer's fixed clock.
 */
#include <gtest/gtest.h>

#include <functional>

#include "feed_support.hpp"
#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/feed/verify.hpp"
#include "test_support.hpp"

namespace pellor_tessel::feed {
namespace {

using pellor_tessel::testing::at;
using pellor_tessel::testing::FeedSigner;
using Edit = std::function<void(json::Value&)>;

// Turns an outcome into text so that acceptance and refusal share one comparison. A FeedError
// becomes its message and a normal return becomes "(accepted)". An exception of another type is
// not caught here, so the test fails instead of passing for a refusal.
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const FeedError& e) {
    return e.what();
  }
  return "(accepted)";
}

// The reference points into the caller's payload, so edits through it change what is signed later.
// It needs "rules" to be a non-empty array, and it must not be kept across a change that replaces
// or grows that array.
json::Value& first_rule(json::Value& payload) {
  return payload["rules"].as_array()[0];
}

// Gives each rule its own id, "rule-0", "rule-1" and so on, so a test of the array's size is not
// refused for duplicate ids instead.
json::Value repeated_rules(std::size_t count) {
  FeedSigner s;
  json::Array rules;
  for (std::size_t i = 0; i < count; ++i) rules.push_back(s.rule("rule-" + std::to_string(i)));
  return json::Value(std::move(rules));
}

// Payload edits are signed afterwards: they exercise what happens after the signature check.
struct PayloadCase {
  const char* name;
  // Runs on the unsigned payload, before the signer builds the document.
  Edit edit;
  const char* expected;  // nullptr: accepted
};

// The expected text also pins which check speaks first when a payload breaks several rules. The
// boundary cases fix the signer's clock at 2025-03-01T12:00:00Z: a generated_at of 12:05:00 is
// just within the five minutes of skew, and an expires_at of 12:00:00 has already expired.
TEST(FeedVerify, PayloadRulesInOrder) {
  const PayloadCase cases[] = {
      {"extra member", [](json::Value& p) { p.set("command", "rm -rf /"); },
       "invalid signed payload fields (unexpected=command)"},
      {"missing and extra",
       [](json::Value& p) {
         // The erasures run in the opposite order to the expected message, which shows that
         // missing names are listed sorted and not in the order they went.
         p.erase("rules");
         p.erase("expires_at");
         p.set("zz", 1);
       },
       "invalid signed payload fields (missing=expires_at,rules; unexpected=zz)"},
      {"schema text", [](json::Value& p) { p.set("schema", "pellor.tessel.rules.v2"); },
       "unsupported signed payload schema: 'pellor.tessel.rules.v2'"},
      {"schema number", [](json::Value& p) { p.set("schema", 7); },
       "unsupported signed payload schema: 7"},
      {"sequence max",
       [](json::Value& p) {
         // 2^63-1 is the largest signed 64-bit value and the top of the accepted range. It is
         // given as text, as is its neighbour below, which no signed 64-bit literal could hold.
         p.set("sequence", json::Value::integer_from_text("9223372036854775807"));
       },
       nullptr},
      {"sequence 2^63",
       [](json::Value& p) {
         // One more than the maximum. The JSON value can still hold it as an exact integer, so the
         // refusal has to come from the range check and not from the number's type.
         p.set("sequence", json::Value::integer_from_text("9223372036854775808"));
       },
       "sequence must be an integer between 1 and 2^63-1"},
      {"sequence 0", [](json::Value& p) { p.set("sequence", 0); },
       "sequence must be an integer between 1 and 2^63-1"},
      {"sequence 5.0", [](json::Value& p) { p.set("sequence", 5.0); },
       "sequence must be an integer between 1 and 2^63-1"},
      {"sequence true", [](json::Value& p) { p.set("sequence", true); },
       "sequence must be an integer between 1 and 2^63-1"},
      {"sequence text", [](json::Value& p) { p.set("sequence", "5"); },
       "sequence must be an integer between 1 and 2^63-1"},
      {"timestamp short", [](json::Value& p) { p.set("generated_at", "2025-03-01T11:59Z"); },
       "generated_at must be a string of 20..35 characters"},
      {"timestamp offset",
       [](json::Value& p) { p.set("generated_at", "2025-03-01T11:59:00+00:00"); },
       "generated_at must be an RFC 3339 UTC timestamp ending in Z"},
      {"timestamp offset and Z",
       [](json::Value& p) { p.set("expires_at", "2025-03-31T00:00:00+01:00Z"); },
       "expires_at is not a valid RFC 3339 timestamp"},
      {"timestamp impossible date",
       [](json::Value& p) { p.set("expires_at", "2025-02-30T00:00:00Z"); },
       "expires_at is not a valid RFC 3339 timestamp"},
      {"skew exactly 5 minutes",
       [](json::Value& p) { p.set("generated_at", "2025-03-01T12:05:00Z"); }, nullptr},
      {"skew 5 minutes and 1 us",
       [](json::Value& p) { p.set("generated_at", "2025-03-01T12:05:00.000001Z"); },
       "feed generated_at is too far in the future"},
      {"expires now", [](json::Value& p) { p.set("expires_at", "2025-03-01T12:00:00Z"); },
       "feed has expired"},
      {"expires 1 us after now",
       [](json::Value& p) { p.set("expires_at", "2025-03-01T12:00:00.000001Z"); }, nullptr},
      {"expires at generation",
       [](json::Value& p) {
         // 12:01 is within the allowed skew and still later than now, so the future and expiry
         // checks both pass. That leaves the comparison between the two timestamps as the one that
         // refuses, and equality is enough for it to do so.
         p.set("generated_at", "2025-03-01T12:01:00Z");
         p.set("expires_at", "2025-03-01T12:01:00Z");
       },
       "feed expiry must be later than generation time"},
      {"window exactly 90 days",
       [](json::Value& p) {
         // From 1 March, 31 days lead to 1 April, 30 more to 1 May and 29 more to 30 May: exactly
         // 90 days, which is still allowed.
         p.set("generated_at", "2025-03-01T00:00:00Z");
         p.set("expires_at", "2025-05-30T00:00:00Z");
       },
       nullptr},
      {"window 90 days and 1 us",
       [](json::Value& p) {
         // The same window plus one microsecond. It would pass if the length were cut to whole
         // days before the comparison.
         p.set("generated_at", "2025-03-01T00:00:00Z");
         p.set("expires_at", "2025-05-30T00:00:00.000001Z");
       },
       "feed validity window exceeds 90 days"},
      {"rules object", [](json::Value& p) { p.set("rules", json::Value::object()); },
       "rules must be an array with at most 2048 entries"},
      {"2048 rules", [](json::Value& p) { p.set("rules", repeated_rules(2048)); }, nullptr},
      {"2049 rules", [](json::Value& p) { p.set("rules", repeated_rules(2049)); },
       "rules must be an array with at most 2048 entries"},
      {"rule not object", [](json::Value& p) { first_rule(p) = json::Value("x"); },
       "rules[0] must be an object"},
      {"rule extra member", [](json::Value& p) { first_rule(p).set("action", "delete"); },
       "invalid rules[0] fields (unexpected=action)"},
      {"rule id reserved", [](json::Value& p) { first_rule(p).set("id", "builtin:eicar"); },
       "rules[0].id has an invalid or reserved format"},
      {"rule id upper case", [](json::Value& p) { first_rule(p).set("id", "Test-rule"); },
       "rules[0].id has an invalid or reserved format"},
      {"rule id short", [](json::Value& p) { first_rule(p).set("id", "ab"); },
       "rules[0].id must be a string of 3..128 characters"},
      {"name with tab", [](json::Value& p) { first_rule(p).set("name", "a\tb"); }, nullptr},
      {"name with line feed", [](json::Value& p) { first_rule(p).set("name", "a\nb"); },
       "rules[0].name contains disallowed control characters"},
      {"name 160 code points",
       [](json::Value& p) {
         std::string name;
         // Each addition is one code point in two bytes, so the name has 160 characters but 320
         // bytes. A limit counted in bytes would refuse it.
         for (int i = 0; i < 160; ++i) name += "\xC3\xA9";
         first_rule(p).set("name", name);
       },
       nullptr},
      {"name 161 code points",
       [](json::Value& p) {
         std::string name;
         for (int i = 0; i < 161; ++i) name += "\xC3\xA9";
         first_rule(p).set("name", name);
       },
       "rules[0].name must be a string of 1..160 characters"},
      {"description empty", [](json::Value& p) { first_rule(p).set("description", ""); },
       "rules[0].description must be a string of 1..500 characters"},
      {"source not text", [](json::Value& p) { first_rule(p).set("source", 3); },
       "rules[0].source must be a string of 1..300 characters"},
      {"kind", [](json::Value& p) { first_rule(p).set("kind", "regex"); },
       "rules[0].kind must be sha256 or literal"},
      {"severity", [](json::Value& p) { first_rule(p).set("severity", "severe"); },
       "rules[0].severity is invalid"},
      {"digest 63",
       [](json::Value& p) { p["rules"].as_array()[1].set("value", std::string(63, 'a')); },
       "rules[1].value must be a string of 64..64 characters"},
      {"digest 65",
       [](json::Value& p) { p["rules"].as_array()[1].set("value", std::string(65, 'a')); },
       "rules[1].value must be a string of 64..64 characters"},
      {"digest not hex",
       [](json::Value& p) { p["rules"].as_array()[1].set("value", std::string(64, 'g')); },
       "rules[1].value must be a SHA-256 hex digest"},
      {"literal 4096 bytes",
       [](json::Value& p) { first_rule(p).set("value", base64_encode(std::string(4096, 'x'))); },
       nullptr},
      {"literal 4097 bytes",
       [](json::Value& p) { first_rule(p).set("value", base64_encode(std::string(4097, 'x'))); },
       "rules[0].value must decode to 1..4096 bytes"},
      {"literal low bits set", [](json::Value& p) { first_rule(p).set("value", "AB=="); },
       "rules[0].value must use canonical padded base64"},
      {"literal without fill", [](json::Value& p) { first_rule(p).set("value", "AAAAAA"); },
       "rules[0].value must be canonical base64"},
      {"duplicate ids", [](json::Value& p) { p["rules"].as_array()[1].set("id", "test:literal"); },
       "duplicate rule IDs are not allowed"},
      {"duplicate ids then a bad record",
       [](json::Value& p) {
         // Rule 1 takes rule 0's id, and a third entry that is not an object follows. The message
         // names rules[2], so duplicates are judged after the records have been read, not as soon
         // as the second id appears.
         p["rules"].as_array()[1].set("id", "test:literal");
         p["rules"].push_back(json::Value(false));
       },
       "rules[2] must be an object"},
  };
  FeedSigner s;
  for (const auto& c : cases) {
    // A new payload for each case keeps one edit from leaking into the next.
    json::Value body = s.payload();
    c.edit(body);
    // Signing must follow the edit. In the other order these cases would end at the signature
    // check and never reach the rule they name.
    const std::string doc = s.document(body);
    EXPECT_EQ(refusal([&] { (void)verify_feed_document(doc, s.keyring(), s.now); }),
              c.expected ? c.expected : "(accepted)")
        << c.name;
    // The variant that takes the text over and keeps no document refuses alike.
    EXPECT_EQ(refusal([&] { (void)verify_feed_rules(doc, s.keyring(), s.now); }),
              c.expected ? c.expected : "(accepted)")
        << c.name;
  }
}

// Edits here come after signing, or change the trusted key, the reverse of the payload cases. Key
// validity includes its start and excludes its end: with the clock at 12:00:00, not_before at that
// instant is accepted and not_after at that instant has expired. A payload given an unknown member
// after signing reports the signature failure, so untrusted content is not judged by the payload
// rules first.
TEST(FeedVerify, EnvelopeAndKeyRefusalsInOrder) {
  struct Case {
    const char* name;
    Edit envelope_edit;
    // Edits the copy of the key that goes into the ring, not the one that signs, so the signature
    // itself stays good.
    std::function<void(TrustedKey&)> key_edit;
    const char* expected;
  };
  // A second signer whose public key did not make the signature. A case below captures it by
  // reference, so it must outlive the table.
  FeedSigner other;
  const Case cases[] = {
      {"extra envelope member",
       [](json::Value& e) {
         // Two faults at once: the unexpected member is reported and the unknown key is not, which
         // places the member check before the key lookup.
         e.set("command", "x");
         e.set("key_id", "unknown");
       },
       nullptr, "invalid feed envelope fields (unexpected=command)"},
      {"missing signature", [](json::Value& e) { e.erase("signature"); }, nullptr,
       "invalid feed envelope fields (missing=signature)"},
      {"schema", [](json::Value& e) { e.set("schema", "pellor.tessel.feed.v2"); }, nullptr,
       "unsupported feed schema or signature algorithm"},
      {"algorithm", [](json::Value& e) { e.set("algorithm", "rsa"); }, nullptr,
       "unsupported feed schema or signature algorithm"},
      {"key id too short", [](json::Value& e) { e.set("key_id", "ab"); }, nullptr,
       "key_id must be a string of 3..128 characters"},
      {"key unknown", [](json::Value& e) { e.set("key_id", "Other Key"); }, nullptr,
       "feed key is not trusted: Other Key"},
      {"key revoked, good signature", nullptr, [](TrustedKey& k) { k.status = "revoked"; },
       "feed key is revoked: test-key"},
      {"key not yet valid", nullptr,
       [](TrustedKey& k) { k.not_before = at("2025-03-01T12:00:00.000001Z"); },
       "feed key is not valid yet: test-key"},
      {"key valid from now", nullptr,
       [](TrustedKey& k) { k.not_before = at("2025-03-01T12:00:00Z"); }, nullptr},
      {"key ends now", nullptr, [](TrustedKey& k) { k.not_after = at("2025-03-01T12:00:00Z"); },
       "feed key has expired: test-key"},
      {"key ends 1 us later", nullptr,
       [](TrustedKey& k) { k.not_after = at("2025-03-01T12:00:00.000001Z"); }, nullptr},
      {"payload array", [](json::Value& e) { e.set("payload", json::Value::array()); }, nullptr,
       "feed payload must be an object"},
      {"signature short",
       [](json::Value& e) { e.set("signature", base64_encode(std::string(63, 's'))); }, nullptr,
       "signature must decode to 64 bytes"},
      {"signature padding bits", [](json::Value& e) { e.set("signature", "AB=="); }, nullptr,
       "signature must use canonical padded base64"},
      {"signature with line break",
       [](json::Value& e) {
         std::string sig = e["signature"].as_string();
         // Offset 8 falls between two groups of four base64 characters, where a decoder that skips
         // line breaks would still recover the same 64 bytes. The strict reader must refuse it.
         sig.insert(8, "\n");
         e.set("signature", sig);
       },
       nullptr, "signature must be canonical base64"},
      {"payload changed after signing", [](json::Value& e) { e["payload"].set("sequence", 6); },
       nullptr, "feed signature verification failed"},
      {"invalid payload changed after signing",
       [](json::Value& e) { e["payload"].set("command", "x"); }, nullptr,
       "feed signature verification failed"},
      {"another key's public key", nullptr,
       [&](TrustedKey& k) { k.public_key = other.key.public_key(); },
       "feed signature verification failed"},
      {"unusable public key", nullptr,
       [](TrustedKey& k) { k.public_key = std::string(32, '\xff'); },
       "feed signature verification failed"},
  };
  FeedSigner s;
  for (const auto& c : cases) {
    json::Value envelope = s.envelope(s.payload());
    // A null edit means that this side stays untouched. Calling an empty std::function would throw
    // std::bad_function_call, hence the test before each call.
    if (c.envelope_edit) c.envelope_edit(envelope);
    TrustedKey key = s.trusted();
    if (c.key_edit) c.key_edit(key);
    // Built anew for each case, so a revoked or expired key from one case cannot affect the next.
    Keyring ring;
    ring.add(key);
    // Serialised after the edit, without signing again, so the signature still belongs to the
    // original payload.
    const std::string doc = json::canonical_json_bytes(envelope);
    EXPECT_EQ(refusal([&] { (void)verify_feed_document(doc, ring, s.now); }),
              c.expected ? c.expected : "(accepted)")
        << c.name;
  }
}

// Covers what is refused before the envelope's contents matter: size, value count, syntax,
// encoding and the root's type. The last check shows that an otherwise good document fails against
// an empty keyring.
TEST(FeedVerify, DocumentBoundsAndReaderFailures) {
  FeedSigner s;
  std::string doc = json::canonical_json_bytes(s.envelope(s.payload()));
  // Trailing spaces are legal JSON whitespace, so the document grows to exactly MAX_FEED_BYTES
  // without a change to its signed content. The subtraction is unsigned and relies on the original
  // being shorter than the limit.
  std::string exact = doc + std::string(MAX_FEED_BYTES - doc.size(), ' ');
  EXPECT_EQ(refusal([&] { (void)verify_feed_document(exact, s.keyring(), s.now); }), "(accepted)");
  exact += ' ';
  EXPECT_EQ(refusal([&] { (void)verify_feed_document(exact, s.keyring(), s.now); }),
            "feed is larger than 2097152 bytes");
  // Over the bound fails before parsing, even for garbage.
  EXPECT_EQ(refusal([&] {
              (void)verify_feed_document(std::string(MAX_FEED_BYTES + 1, '{'), s.keyring(), s.now);
            }),
            "feed is larger than 2097152 bytes");
  // Within the byte bound, a document of more values than the largest feed that verifies (the
  // "2048 rules" case of the payload refusals) is refused as one past it is, before it is built.
  json::Value payload = s.payload();
  // The zeros alone use up the value budget, so the array and the objects around them push the
  // document past it. At about two bytes per element the text stays far below the byte limit,
  // which keeps that check out of the way.
  payload.set("rules", json::Array(MAX_FEED_VALUES, json::Value(0)));
  EXPECT_EQ(refusal([&] {
              (void)verify_feed_document(json::canonical_json_bytes(s.envelope(payload)),
                                         s.keyring(), s.now);
            }),
            "feed holds more than 32768 JSON values");
  EXPECT_EQ(refusal([&] { (void)verify_feed_document("[]", s.keyring(), s.now); }),
            "feed root must be an object");
  // rfind with position 0 tests for a prefix: it returns 0 when the message starts with the text
  // and npos otherwise. The parser's own wording after the prefix is left open.
  EXPECT_EQ(refusal([&] {
              (void)verify_feed_document("", s.keyring(), s.now);
            }).rfind("invalid JSON: ", 0),
            0u);
  // Both members hold the same value, so a repeated key is refused even where the duplicates
  // agree.
  EXPECT_EQ(refusal([&] { (void)verify_feed_document("{\"a\":1,\"a\":1}", s.keyring(), s.now); }),
            "duplicate JSON key rejected: a");
  EXPECT_EQ(refusal([&] { (void)verify_feed_document("\"\xff\"", s.keyring(), s.now); }),
            "JSON must be valid UTF-8");
  EXPECT_EQ(refusal([&] { (void)verify_feed_document(doc, Keyring{}, s.now); }),
            "feed key is not trusted: test-key");
}

TEST(FeedVerify, ResultDoesNotDependOnLayout) {
  FeedSigner s;
  json::Value body = s.payload(9);
  body["rules"].as_array()[0].set("name", "caf\xC3\xA9 \xE2\x9C\x93");
  const json::Value envelope = s.envelope(body);
  const VerifiedFeed compact =
      verify_feed_document(json::canonical_json_bytes(envelope), s.keyring(), s.now);
  // Members reordered, re-indented and the non-ASCII text escaped: the same signed content.
  std::string reordered = json::readable_json(envelope);
  const std::string escaped = "caf\\u00e9 \\u2713";
  // The raw name is 9 bytes: 3 for "caf", 2 for the accented letter, 1 for the space and 3 for the
  // check mark. If the writer had escaped it already, find would return npos and replace would
  // throw.
  reordered.replace(reordered.find("caf\xC3\xA9 \xE2\x9C\x93"), 9, escaped);
  reordered = "\n\t" + reordered + "\r\n";
  const VerifiedFeed pretty = verify_feed_document(reordered, s.keyring(), s.now);
  EXPECT_EQ(compact.payload_sha256, pretty.payload_sha256);
  // Ties the digest to the payload's canonical bytes alone, without the envelope or the layout in
  // which the text arrived.
  EXPECT_EQ(compact.payload_sha256, sha256_hex(json::canonical_json_bytes(body)));

  EXPECT_EQ(compact.sequence, 9);
  EXPECT_EQ(compact.key_id, "test-key");
  EXPECT_EQ(compact.generated_at, at("2025-03-01T11:59:00Z"));
  EXPECT_EQ(compact.document, envelope);
  // ASSERT ends the test on a wrong size, because the lines below index both rules.
  ASSERT_EQ(compact.rules.size(), 2u);
  EXPECT_EQ(compact.rules[0].rule_id, "test:literal");
  // The literal is held decoded, as the bytes to look for and not as base64. A rule carries either
  // a literal or a digest, and the other stays empty.
  EXPECT_EQ(compact.rules[0].literal, std::optional<std::string>("needle"));
  EXPECT_FALSE(compact.rules[0].digest);
  // Upper-case digests are accepted and kept in lower case.
  EXPECT_EQ(compact.rules[1].digest, std::optional<std::string>(std::string(64, 'a')));
  EXPECT_FALSE(compact.rules[1].literal);

  // Taking the text over gives the same rules and facts, and no document.
  const VerifiedFeed taken = verify_feed_rules(reordered, s.keyring(), s.now);
  EXPECT_EQ(taken.rules, compact.rules);
  EXPECT_EQ(taken.payload_sha256, compact.payload_sha256);
  EXPECT_EQ(taken.sequence, compact.sequence);
  EXPECT_EQ(taken.expires_at, compact.expires_at);
  EXPECT_TRUE(taken.document.is_null());
}

TEST(FeedFields, Base64IsStrictAndCanonical) {
  const struct {
    const char* text;
    const char* expected;  // nullptr: accepted
  } cases[] = {
      {"AA==", nullptr},
      {"QUI=", nullptr},
      {"QUJD", nullptr},
      {"AB==", "f must use canonical padded base64"},
      {"QUJ=", "f must use canonical padded base64"},
      {"AAAAAA", "f must be canonical base64"},
      {"AA=A", "f must be canonical base64"},
      {"AAA===", "f must be canonical base64"},
      {"AAAA====", "f must be canonical base64"},
      {"====", "f must be canonical base64"},
      {"AAAA AAA", "f must be canonical base64"},
      {"AAAA\nAA=", "f must be canonical base64"},
      {"AA-_", "f must be canonical base64"},
      {"AA=", "f must be a string of 4..8192 characters"},
  };
  for (const auto& c : cases) {
    const json::Value value(c.text);
    EXPECT_EQ(refusal([&] { (void)require_base64(value, "f"); }),
              c.expected ? c.expected : "(accepted)")
        << c.text;
    // Decoding in the value's own storage refuses alike.
    EXPECT_EQ(refusal([&] { (void)require_base64(json::Value(c.text), "f"); }),
              c.expected ? c.expected : "(accepted)")
        << c.text;
  }
  EXPECT_EQ(require_base64(json::Value("QUI="), "f"), "AB");
  // 8196 is a multiple of four and the letters are valid base64, so the length is the one thing
  // wrong with it.
  EXPECT_EQ(refusal([&] { (void)require_base64(json::Value(std::string(8196, 'A')), "f"); }),
            "f must be a string of 4..8192 characters");
  // Four characters without padding decode to 3 bytes, which passes the general checks but not the
  // exact size asked for.
  EXPECT_EQ(refusal([&] { (void)require_base64(json::Value("AAAA"), "f", 32); }),
            "f must decode to 32 bytes");
}

TEST(FeedFields, BoundedTextCountsCharactersAndFindsControlsAnywhere) {
  auto check = [](const std::string& text, std::size_t maximum) {
    return refusal([&] { (void)require_bounded_text(json::Value(text), "f", 1, maximum); });
  };
  const std::string control = "f contains disallowed control characters";
  // A control character (or TAB, DEL, C1 controls and wider characters, which are allowed) at
  // every place of a text long enough to be read a word at a time.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string text(40, 'a');
    for (const char* c : {"\x01", "\n", "\x1f"}) {
      text.replace(at, 1, c);
      EXPECT_EQ(check(text, 100), control) << at;
      // Restores the letter so that the next control character is tested alone.
      text.replace(at, 1, "a");
    }
    for (const char* c : {"\t", "\x7f", "\xC2\x85", "\xE2\x80\xA8", "\xF0\x9F\x98\x80"}) {
      // Replaces one letter, so the text remains 40 characters although a wider character brings
      // it to as many as 43 bytes. With the maximum at 40, this passes only if characters are
      // counted.
      EXPECT_EQ(check(text.substr(0, at) + c + text.substr(at + 1), 40), "(accepted)") << at;
      // Inserts without removing a letter, which makes 41 characters and must go over the limit
      // wherever the insertion falls.
      EXPECT_EQ(check(text.substr(0, at) + c + text.substr(at), 40),
                "f must be a string of 1..40 characters")
          << at;
    }
  }
  // The length is judged first.
  EXPECT_EQ(check(std::string(50, '\n'), 40), "f must be a string of 1..40 characters");
}

TEST(FeedFields, TimestampsKeepMicroseconds) {
  EXPECT_EQ(
      require_timestamp(json::Value("2025-03-01T00:00:00.5Z"), "t") - at("2025-03-01T00:00:00Z"),
      std::chrono::microseconds(500000));
  // Digits past the sixth are cut, not rounded: .1234567 gives 123456 microseconds, where rounding
  // would give 123457.
  EXPECT_EQ(require_timestamp(json::Value("2025-03-01T00:00:00.1234567Z"), "t") -
                at("2025-03-01T00:00:00Z"),
            std::chrono::microseconds(123456));
  // At 20 characters this meets the minimum length, so the refusal is for the lower-case z.
  EXPECT_EQ(refusal([&] { (void)require_timestamp(json::Value("2025-03-01T00:00:00z"), "t"); }),
            "t must be an RFC 3339 UTC timestamp ending in Z");
  EXPECT_EQ(refusal([&] { (void)require_timestamp(json::Value("2025-03-01T24:00:00Z"), "t"); }),
            "t is not a valid RFC 3339 timestamp");
}

TEST(FeedFields, ExactMembersListsBothSidesSorted) {
  const json::Value object{{"b", 1}, {"z", 2}, {"\xC3\xA9", 3}, {"a", 4}};
  EXPECT_EQ(refusal([&] {
              // The required names are passed unsorted and reported as c,d. Among the unexpected
              // ones the accented letter follows z, since its first byte, 0xC3, is above ASCII.
              require_exact_members(object, {"a", "b", "d", "c"}, "ctx");
            }),
            "invalid ctx fields (missing=c,d; unexpected=z,\xC3\xA9)");
  EXPECT_EQ(refusal([&] {
              require_exact_members(object, {"a", "b", "z", "\xC3\xA9"}, "ctx");
            }),
            "(accepted)");
  // A hostile object with many members gets a bounded message: 16 names, then a count.
  json::Value crowd = json::Value::object();
  // Starting at 1000 keeps the numbers at four digits, so sorting the names as text matches
  // counting order and the first sixteen are k1000 to k1015.
  for (int i = 0; i < 100; ++i) crowd.set("k" + std::to_string(1000 + i), i);
  // Sorts after the names in k, so it falls among the uncounted names' total: 101 members less 16
  // shown leaves 85.
  crowd.set(std::string(5000, 'x'), 0);
  EXPECT_EQ(refusal([&] { require_exact_members(crowd, {}, "ctx"); }),
            "invalid ctx fields (unexpected=k1000,k1001,k1002,k1003,k1004,k1005,k1006,k1007,k1008,"
            "k1009,k1010,k1011,k1012,k1013,k1014,k1015 and 85 more)");
  // As the sole member, the long name has to be shown, so this reaches the limit on a single name:
  // 256 bytes and then an ellipsis.
  const json::Value wide{{std::string(5000, 'x'), 0}};
  EXPECT_EQ(refusal([&] { require_exact_members(wide, {}, "ctx"); }),
            "invalid ctx fields (unexpected=" + std::string(256, 'x') + "...)");
}

}  // namespace
}  // namespace pellor_tessel::feed
