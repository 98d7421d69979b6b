/*
 * Pins the two built-in rules field by field and checks that kind and severity texts convert both
 * ways. The expected pattern is joined at run time and hashed here, which ties the digest rule to
 * the literal rule without a hard-coded hash. The same joined string is then searched for in an
 * executable's bytes, so writing it as one literal in code linked there would make that test fail.
 */
#include "pellor_tessel/scan/rules.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>

namespace pellor_tessel::scan {
namespace {

// The test string is assembled here from pieces too, so this binary holds no contiguous copy.
std::string test_string() {
  // The doubled backslash is one byte, so the pieces join to 31 + 27 + 10 = 68 bytes.
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC") +
         std::string("AR-STANDARD-ANTIVIRUS-TEST-") + std::string("FILE!$H+H*");
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The high four bits go first: byte 0xe3 becomes "e3", and a 32-byte digest gives 64 lowercase
  // characters.
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

TEST(BuiltinRules, AreTheTwoTestFileRulesInOrder) {
  const auto rules = builtin_rules();
  // Stops the test here if the count differs, since rules[0] and rules[1] are read by reference
  // below.
  ASSERT_EQ(rules.size(), 2u);
  const Rule& literal = rules[0];
  EXPECT_EQ(literal.rule_id, "builtin:eicar-test-file");
  EXPECT_EQ(literal.name, "EICAR antivirus test file");
  EXPECT_EQ(literal.kind, RuleKind::Literal);
  EXPECT_EQ(literal.severity, Severity::High);
  EXPECT_EQ(literal.description, "Harmless industry-standard antivirus test pattern; not malware.");
  EXPECT_EQ(literal.source, "Pellor Tessel built-in");
  EXPECT_EQ(literal.literal, test_string());
  EXPECT_FALSE(literal.digest.has_value());

  const Rule& digest = rules[1];
  EXPECT_EQ(digest.rule_id, "builtin:eicar-test-file-sha256");
  EXPECT_EQ(digest.name, "EICAR antivirus test file SHA-256");
  EXPECT_EQ(digest.kind, RuleKind::Sha256);
  EXPECT_EQ(digest.severity, Severity::High);
  EXPECT_EQ(digest.description, "Exact SHA-256 of the canonical EICAR test file; not malware.");
  EXPECT_EQ(digest.source, "Pellor Tessel built-in");
  EXPECT_FALSE(digest.literal.has_value());
  // The digest is that of the literal's bytes, so the two rules describe the same file.
  EXPECT_EQ(digest.digest, sha256_hex(test_string()));
  // A second call must give an equal list, in the same order.
  EXPECT_EQ(builtin_rules(), rules);
}

TEST(BuiltinRules, ExecutableHoldsNoContiguousTestString) {
  std::ifstream in(PT_EXECUTABLE, std::ios::binary);
  ASSERT_TRUE(in) << PT_EXECUTABLE;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty image would let the search below pass without proving anything.
  ASSERT_GT(image.size(), 0u);
  EXPECT_EQ(image.find(test_string()), std::string::npos);
}

TEST(RuleTexts, KindsAndSeveritiesReadBackAndRankInOrder) {
  for (const RuleKind kind : {RuleKind::Sha256, RuleKind::Literal})
    EXPECT_EQ(parse_rule_kind(rule_kind_text(kind)), kind);
  const std::vector<std::string> texts{"info", "low", "medium", "high", "critical"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::optional<Severity> severity = parse_severity(texts[i]);
    ASSERT_TRUE(severity) << texts[i];
    EXPECT_EQ(severity_text(*severity), texts[i]);
    if (i > 0) {
      // Severities compare by rank, so "low" must be below "medium"; the previous text was already
      // checked to parse in the last round.
      EXPECT_LT(*parse_severity(texts[i - 1]), *severity);
    }
  }
  // Parsing is exact: "High" fails although "high" is valid, and "sha-256" or "Literal" names no
  // kind. Both parsers return an empty optional for these texts.
  for (const char* unknown : {"", "High", "severe", "sha-256", "Literal"}) {
    EXPECT_FALSE(parse_severity(unknown)) << unknown;
    EXPECT_FALSE(parse_rule_kind(unknown)) << unknown;
  }
}

}  // namespace
}  // namespace pellor_tessel::scan
