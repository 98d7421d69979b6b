#include "pellor_tessel/scan/rules.hpp"

namespace pellor_tessel::scan {
namespace {

// The test string is kept in two pieces and joined at run time, so the executable itself
// never holds a contiguous copy for another scanner to flag.
constexpr const char TEST_STRING_HEAD[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC";       // 31 bytes
constexpr const char TEST_STRING_TAIL[] = "AR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";  // 37 bytes
static_assert(sizeof TEST_STRING_HEAD - 1 == 31 && sizeof TEST_STRING_TAIL - 1 == 37);

constexpr const char BUILTIN_SOURCE[] = "Pellor Tessel built-in";

std::string joined_test_string() {
  std::string text;
  text.reserve(68);
  text.append(TEST_STRING_HEAD, sizeof TEST_STRING_HEAD - 1);
  text.append(TEST_STRING_TAIL, sizeof TEST_STRING_TAIL - 1);
  return text;
}

}  // namespace

std::vector<Rule> builtin_rules() {
  Rule literal;
  literal.rule_id = "builtin:eicar-test-file";
  literal.name = "EICAR antivirus test file";
  literal.kind = RuleKind::Literal;
  literal.severity = Severity::High;
  literal.description = "Harmless industry-standard antivirus test pattern; not malware.";
  literal.source = BUILTIN_SOURCE;
  literal.literal = joined_test_string();

  Rule digest;
  digest.rule_id = "builtin:eicar-test-file-sha256";
  digest.name = "EICAR antivirus test file SHA-256";
  digest.kind = RuleKind::Sha256;
  digest.severity = Severity::High;
  digest.description = "Exact SHA-256 of the canonical EICAR test file; not malware.";
  digest.source = BUILTIN_SOURCE;
  digest.digest = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

  return {std::move(literal), std::move(digest)};
}

}  // namespace pellor_tessel::scan
