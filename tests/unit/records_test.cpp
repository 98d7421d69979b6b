/*
 * Checks the JSON form of scan records: a match reports its rule without the pattern or digest,
 * and a result with nothing in it still writes its keys. The first half serialises a finding built
 * from two rules and searches the text for their secret values; the second reads an empty result's
 * lists and counters.
 */
#include "pellor_tessel/core/records.hpp"

#include <gtest/gtest.h>

#include "pellor_tessel/core/json.hpp"

namespace pellor_tessel::scan {
namespace {

TEST(ScanRecords, MatchesCarryNoPatternAndEmptyResultsKeepEveryKey) {
  Rule literal{"r:1", "n", RuleKind::Literal, Severity::Low,
               "d",   "s", std::nullopt,      std::string("SECRETBYTES")};
  // This digest is 64 a's while the finding's own hash is 64 b's, so the search for a's cannot hit
  // the file hash by mistake.
  Rule digest{"r:2", "n", RuleKind::Sha256,     Severity::Critical,
              "d",   "s", std::string(64, 'a'), std::nullopt};
  FileFinding finding{"/x",
                      std::string(64, 'b'),
                      3,
                      "2025-01-31T23:59:07Z",
                      Severity::Critical,
                      {RuleMatch::from_rule(literal), RuleMatch::from_rule(digest)}};
  const std::string text = json::readable_json(finding.to_json());
  EXPECT_EQ(text.find("SECRETBYTES"), std::string::npos);
  EXPECT_EQ(text.find(std::string(64, 'a')), std::string::npos);
  EXPECT_EQ(json::readable_json(literal.public_dict()),
            json::readable_json(finding.matches[0].to_json()));

  const ScanResult empty{"2025-01-31T23:59:07Z", "2025-01-31T23:59:08Z", {"/x"}, {}, {}, {}};
  const json::Value doc = empty.to_json();
  EXPECT_EQ(doc.find("findings")->as_array().size(), 0u);
  EXPECT_EQ(doc.find("issues")->as_array().size(), 0u);
  const json::Object& stats = doc.find("stats")->as_object();
  // The counters come from the stats member, not from the lists: roots_requested is 0 here
  // although one root is given.
  ASSERT_EQ(stats.size(), 10u);
  for (const auto& member : stats) EXPECT_EQ(member.value.as_int(), 0) << member.key;
}

}  // namespace
}  // namespace pellor_tessel::scan
