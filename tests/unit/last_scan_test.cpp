/*
 * Checks how a scan summary is saved under a directory and loaded back: the round trip, the
 * refusals, the older schema, the size bounds and a FIFO in the file's place. A load gives a
 * summary, an error, or neither when nothing has been saved. Tests that need particular file
 * content make the status directory and write to last_scan_path themselves, so the loader meets
 * bytes that save_last_scan did not produce.
 */
#include "pellor_tessel/status/last_scan.hpp"

#include <gtest/gtest.h>

#include "pellor_tessel/platform/platform.hpp"
#include "test_support.hpp"

namespace pellor_tessel::status {
namespace {

// Supplies a valid schema and completion time, so that a refusal can only come from the members
// given. These must not be empty or end in a comma, since the text before them already ends in
// one.
std::string summary(const std::string& members) {
  return "{\"schema\": \"pellor.tessel.last-scan.v2\", \"completed_at\": "
         "\"2025-01-01T00:00:00Z\", " +
         members + "}";
}

TEST(LastScan, SavedSummaryReadsBackUnchanged) {
  testing::TempDir dir;
  // A missing file is not a failure: neither a summary nor an error is set.
  EXPECT_FALSE(load_last_scan(dir.path()).summary);
  EXPECT_FALSE(load_last_scan(dir.path()).error);
  // No status directory exists yet, so the save has to create it.
  save_last_scan(dir.path(),
                 {"2025-01-01T00:00:00Z", 1, 0, 3, 40, "configured_rule_matches_detected"});
  EXPECT_TRUE(testing::has_owner_only_mode(last_scan_path(dir.path()), 0600));
  const auto loaded = load_last_scan(dir.path());
  ASSERT_TRUE(loaded.summary) << *loaded.error;
  // Comparing the whole object also catches a member that is missing or added.
  EXPECT_EQ(*loaded.summary, (json::Value{{"schema", LAST_SCAN_SCHEMA},
                                          {"completed_at", "2025-01-01T00:00:00Z"},
                                          {"findings", 1},
                                          {"issues", 0},
                                          {"files_hashed", 3},
                                          {"bytes_hashed", 40},
                                          {"outcome", "configured_rule_matches_detected"}}));
}

// The cases also fix the order of the checks: an empty object is refused for its schema, not its
// missing fields, and a duplicate key is refused before the schema is looked at. Counters must be
// written as integers, so 1.0 fails like 1.5.
TEST(LastScan, RefusalsCarryTheirMessages) {
  const std::string counters = "\"files_hashed\": 1, \"bytes_hashed\": 2, ";
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"[]", "last-scan summary is not an object"},
      {"{\"schema\": \"x\"}", "last-scan summary schema is invalid"},
      {"{}", "last-scan summary schema is invalid"},
      {summary("\"findings\": 0, \"issues\": 0, \"bytes_hashed\": 0, \"outcome\": \"incomplete\""),
       "last-scan summary fields are invalid"},
      {summary(counters +
               "\"findings\": 0, \"issues\": 0, \"outcome\": \"incomplete\", \"extra\": 1"),
       "last-scan summary fields are invalid"},
      {summary(counters + "\"findings\": true, \"issues\": 0, \"outcome\": \"incomplete\""),
       "last-scan summary counters are invalid"},
      {summary(counters + "\"findings\": -1, \"issues\": 0, \"outcome\": \"incomplete\""),
       "last-scan summary counters are invalid"},
      {summary(counters + "\"findings\": 1.5, \"issues\": 0, \"outcome\": \"incomplete\""),
       "last-scan summary counters are invalid"},
      {summary(counters + "\"findings\": 1.0, \"issues\": 0, \"outcome\": \"incomplete\""),
       "last-scan summary counters are invalid"},
      {"{\"schema\": \"pellor.tessel.last-scan.v2\", \"completed_at\": \"\", \"findings\": 0, "
       "\"issues\": 0, " +
           counters + "\"outcome\": \"incomplete\"}",
       "last-scan summary text fields are invalid"},
      {summary(counters + "\"findings\": 0, \"issues\": 0, \"outcome\": \"clean\""),
       "last-scan summary outcome is invalid"},
      {summary(counters +
               "\"findings\": 0, \"issues\": 1, \"outcome\": \"no_configured_rule_matches\""),
       "last-scan summary clean outcome is inconsistent"},
      {summary(counters +
               "\"findings\": 0, \"issues\": 0, \"outcome\": \"configured_rule_matches_detected\""),
       "last-scan summary finding outcome is inconsistent"},
      {"{\"a\": 1, \"a\": 1}", "cannot read last-scan summary: duplicate JSON key rejected: a"},
      {"\xFF", "cannot read last-scan summary: JSON must be valid UTF-8"},
  };
  // A new directory for each case keeps one case's file from reaching the next.
  for (const auto& c : cases) {
    testing::TempDir dir;
    platform::make_directories(dir / "status");
    testing::write_file(last_scan_path(dir.path()), c.content);
    const auto loaded = load_last_scan(dir.path());
    EXPECT_FALSE(loaded.summary) << c.content;
    // The fallback text makes an absent error a failed comparison instead of a read of an empty
    // optional.
    EXPECT_EQ(loaded.error.value_or("(none)"), c.error) << c.content;
  }
}

// The v1 text has five members; the loader adds the two hash counters as null, which gives the
// seven members of the current form.
TEST(LastScan, LegacyFormatAndIncompleteCountersLoad) {
  testing::TempDir dir;
  platform::make_directories(dir / "status");
  testing::write_file(
      last_scan_path(dir.path()),
      "{\"schema\": \"pellor.tessel.last-scan.v1\", \"completed_at\": \"t\", \"findings\": 4, "
      "\"issues\": 2, \"outcome\": \"incomplete\"}");
  const auto loaded = load_last_scan(dir.path());
  ASSERT_TRUE(loaded.summary);
  EXPECT_TRUE(loaded.summary->find("files_hashed")->is_null());
  EXPECT_TRUE(loaded.summary->find("bytes_hashed")->is_null());
  EXPECT_EQ(loaded.summary->size(), 7u);
}

TEST(LastScan, SizeAndValueBoundsAreExact) {
  testing::TempDir dir;
  platform::make_directories(dir / "status");
  std::string body = summary(
      "\"files_hashed\": 0, \"bytes_hashed\": 0, \"findings\": 0, \"issues\": 0, "
      "\"outcome\": \"incomplete\"");
  // Trailing spaces are valid JSON, so only the byte count changes: 32768 bytes load and 32769 are
  // refused.
  body += std::string(32768 - body.size(), ' ');
  testing::write_file(last_scan_path(dir.path()), body);
  EXPECT_TRUE(load_last_scan(dir.path()).summary);
  testing::write_file(last_scan_path(dir.path()), body + " ");
  EXPECT_EQ(*load_last_scan(dir.path()).error, "last-scan summary is unexpectedly large");
  // Within the byte bound, a summary of more values than the 8 the program writes, by far.
  std::string zeros = "[0";
  // This makes 65 zeros in 131 bytes, so the byte bound cannot be what refuses it. The size
  // message, not the one for a non-object, shows that values are counted before the shape is
  // checked.
  for (int i = 0; i < 64; ++i) zeros += ",0";
  testing::write_file(last_scan_path(dir.path()), zeros + "]");
  EXPECT_EQ(*load_last_scan(dir.path()).error, "last-scan summary is unexpectedly large");
}

// Opening a FIFO for reading normally waits for a writer, and none comes here, so a load that
// waited would hang the test.
TEST(LastScan, FifoInPlaceDoesNotBlock) {
  if (!testing::fifos_supported()) GTEST_SKIP() << testing::NO_FIFOS;
  testing::TempDir dir;
  platform::make_directories(dir / "status");
  testing::make_fifo(last_scan_path(dir.path()));
  const auto loaded = load_last_scan(dir.path());
  EXPECT_FALSE(loaded.summary);
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(loaded.error->rfind("cannot read last-scan summary: ", 0), 0u);
}

}  // namespace
}  // namespace pellor_tessel::status
