// The event log: bounds, evidence-path validation, line format, appending and rotation.
#include <gtest/gtest.h>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/watch/ndjson_log.hpp"
#include "test_support.hpp"

namespace pellor_tessel::watch {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs f and returns the text of the WatchError it throws, or an empty string when it returns
// normally, so one EXPECT_EQ can state either a refusal or an acceptance. Another exception type
// is not caught here and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const WatchError& e) {
    return e.what();
  }
}

TEST(RotatingNdjsonLog, BoundsAreCheckedBeforeThePath) {
  TempDir tmp;
  const std::string state = tmp / "state", log = tmp / "state/logs/events.ndjson";
  struct Case {
    int64_t max_bytes, backups;
    std::string error;
  };
  // Both limits are tried one step outside and exactly on the edge: 65535 and 67108865 bytes are
  // refused while 65536 and 67108864 pass, and 0 and 11 backups are refused while 1 and 10 pass.
  const Case cases[] = {
      {65535, 3, "event log max_bytes must be between 65536 and 67108864"},
      {67108865, 3, "event log max_bytes must be between 65536 and 67108864"},
      {65536, 0, "event log backups must be between 1 and 10"},
      {65536, 11, "event log backups must be between 1 and 10"},
      {65536, 1, ""},
      {67108864, 10, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { RotatingNdjsonLog(log, state, c.max_bytes, c.backups); }), c.error);
  // Here the path and the size are both wrong. Getting the size message shows that the bounds are
  // looked at first.
  EXPECT_EQ(error_of([&] { RotatingNdjsonLog(tmp / "outside.ndjson", state, 65535, 3); }),
            "event log max_bytes must be between 65536 and 67108864");
  EXPECT_FALSE(platform::lexists(tmp / "state"));  // construction creates nothing
}

TEST(EvidencePath, MustLieBelowTheStateDirectoryWithoutLinks) {
  if (!testing::symlinks_supported()) GTEST_SKIP() << testing::NO_SYMLINKS;
  TempDir tmp;
  const std::string state = tmp / "state";
  platform::make_directories(state + "/real");
  platform::make_directories(tmp / "elsewhere");
  testing::make_symlink(tmp / "elsewhere", state + "/linked");
  write_file(tmp / "target", "x");
  testing::make_symlink(tmp / "target", state + "/real/file-link");
  const std::string below =
      "watch evidence files must be located below the excluded state directory";
  // The state directory itself does not count as lying below itself.
  EXPECT_EQ(error_of([&] { validate_evidence_path(state, state); }), below);
  // The text starts with the state directory, but the dot-dot step leads out of it again.
  EXPECT_EQ(error_of([&] { validate_evidence_path(state + "/../x.ndjson", state); }), below);
  // "statefile" begins with the same letters as "state" yet is its sibling, so a comparison of
  // bare string prefixes would wrongly accept it.
  EXPECT_EQ(error_of([&] { validate_evidence_path(tmp / "statefile", state); }), below);
  // The message names the linked component, not the longer path that was asked for.
  EXPECT_EQ(error_of([&] { validate_evidence_path(state + "/linked/log", state); }),
            "watch evidence directory must not be a link or reparse point: " + state + "/linked");
  EXPECT_EQ(error_of([&] { validate_evidence_path(state + "/real/file-link", state); }),
            "watch evidence path must be a regular, non-link file: " + state + "/real/file-link");
  // A directory standing where the log file should be is refused with the same message as a link.
  EXPECT_EQ(error_of([&] { validate_evidence_path(state + "/real", state); }),
            "watch evidence path must be a regular, non-link file: " + state + "/real");
  // Missing directories are created later; the state directory may itself be a link.
  EXPECT_EQ(validate_evidence_path(state + "/a/b/log", state), state + "/a/b/log");
  testing::make_symlink(state, tmp / "state-link");
  EXPECT_EQ(validate_evidence_path(tmp / "state-link/real/log", tmp / "state-link"),
            tmp / "state-link/real/log");
}

TEST(RotatingNdjsonLog, WritesCompactSortedUtf8LinesAndCreatesItsDirectory) {
  TempDir tmp;
  const std::string state = tmp / "state", log = state + "/logs/events.ndjson";
  RotatingNdjsonLog writer(log, state, 65536, 3);
  // The keys go in as z, path, a and must come out sorted, in the nested object too. The two bytes
  // c3 a9 are one UTF-8 letter and must be written as they are, not as an escape.
  writer.append(json::Value{
      {"z", 1}, {"path", "/data/caf\xc3\xa9"}, {"a", json::Value{{"y", true}, {"b", nullptr}}}});
  writer.append(json::Value{{"event", "x"}});
  EXPECT_EQ(read_file(log),
            "{\"a\":{\"b\":null,\"y\":true},\"path\":\"/data/"
            "caf\xc3\xa9\",\"z\":1}\n{\"event\":\"x\"}\n");
  EXPECT_TRUE(testing::has_owner_only_mode(log, 0600));
  EXPECT_TRUE(testing::has_owner_only_mode(state + "/logs", 0700));
}

// A record whose line (line feed included) is exactly n bytes.
json::Value record_of_size(std::size_t n) {
  // The empty record with its line feed takes 9 bytes, so record_of_size(100) carries 91 letters.
  // A size below 9 would wrap the unsigned subtraction in the next line.
  const std::size_t overhead = std::string("{\"p\":\"\"}\n").size();
  return json::Value{{"p", std::string(n - overhead, 'x')}};
}

TEST(RotatingNdjsonLog, RotatesOnlyWhenTheNextLineWouldNotFit) {
  TempDir tmp;
  const std::string state = tmp / "state", log = state + "/events.ndjson";
  RotatingNdjsonLog writer(log, state, 65536, 3);
  // One byte over the bound can fit in no file, so rotating would not help. The refusal must come
  // before the log is created, as the next check shows.
  EXPECT_EQ(error_of([&] { writer.append(record_of_size(65537)); }),
            "one watch event is larger than the configured event-log bound");
  EXPECT_FALSE(platform::lexists(log));
  writer.append(record_of_size(65536));  // an empty file takes a full-size first line
  EXPECT_FALSE(platform::lexists(log + ".1"));
  // 65536 + 100 exceeds the bound, so the full file becomes .1 and the new line starts an empty
  // one.
  writer.append(record_of_size(100));
  EXPECT_EQ(platform::lstat(log + ".1").size, 65536);
  EXPECT_EQ(platform::lstat(log).size, 100);
  // The sum is 100 + 65436 = 65536.
  writer.append(record_of_size(65436));  // exactly max_bytes: no rotation
  EXPECT_EQ(platform::lstat(log).size, 65536);
  EXPECT_FALSE(platform::lexists(log + ".2"));
  // The current file is full again: .1 moves to .2, the current file to .1, and the 50 bytes open
  // a new one.
  writer.append(record_of_size(50));
  EXPECT_EQ(platform::lstat(log + ".2").size, 65536);
  EXPECT_EQ(platform::lstat(log + ".1").size, 65536);
  EXPECT_EQ(platform::lstat(log).size, 50);
}

TEST(RotatingNdjsonLog, RotationShiftsBackupsAndDropsTheOldest) {
  struct Case {
    int64_t backups;
    std::vector<std::string> before;           // suffixes present ("" is the current file)
    std::map<std::string, std::string> after;  // suffix -> content that must be there
    std::vector<std::string> absent;
  };
  // With one backup the old .1 is overwritten. In the third row .1 is missing, yet .2 still moves
  // on to .3 and leaves a gap at .2. In the last row .7 lies beyond the three configured backups
  // and is left alone.
  const Case cases[] = {
      {3, {"", ".1", ".2", ".3"}, {{".1", "cur"}, {".2", "1"}, {".3", "2"}}, {}},
      {1, {"", ".1"}, {{".1", "cur"}}, {".2"}},
      {3, {"", ".2"}, {{".1", "cur"}, {".3", "2"}}, {".2"}},
      {3, {"", ".7"}, {{".1", "cur"}, {".7", "7"}}, {".2"}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string state = tmp / "state", log = state + "/events.ndjson";
    platform::make_directories(state);
    for (const std::string& s : c.before) {
      // The marker tells where a file came from: the current one holds "cur", the one at .2 holds
      // "2".
      const std::string content = s.empty() ? "cur" : s.substr(1);
      // Padding to exactly 65536 bytes fills the file to the bound, so the single append below
      // must rotate.
      write_file(log + s, content + std::string(65536 - content.size(), '\n'));
    }
    RotatingNdjsonLog writer(log, state, 65536, c.backups);
    writer.append(json::Value{{"n", 1}});
    EXPECT_EQ(read_file(log), "{\"n\":1}\n");
    // The leading marker is enough to identify the file, since the rest is padding.
    for (const auto& [suffix, content] : c.after)
      EXPECT_EQ(read_file(log + suffix).substr(0, content.size()), content);
    for (const std::string& s : c.absent) EXPECT_FALSE(platform::lexists(log + s)) << s;
  }
}

TEST(RotatingNdjsonLog, RevalidatesBeforeEveryAppend) {
  if (!testing::symlinks_supported()) GTEST_SKIP() << testing::NO_SYMLINKS;
  TempDir tmp;
  const std::string state = tmp / "state", log = state + "/logs/events.ndjson";
  RotatingNdjsonLog writer(log, state, 65536, 3);
  writer.append(json::Value{{"n", 1}});
  // The first append succeeded with a real directory. Swapping that directory for a link now shows
  // whether the same writer looks again or relies on its earlier check.
  platform::rename_path(state + "/logs", state + "/moved");
  platform::make_directories(tmp / "elsewhere");
  testing::make_symlink(tmp / "elsewhere", state + "/logs");
  EXPECT_EQ(error_of([&] {
              writer.append(json::Value{{"n", 2}});
            }),
            "watch evidence directory must not be a link or reparse point: " + state + "/logs");
  // The refusal must come before the file is opened, or the record would have landed behind the
  // link.
  EXPECT_FALSE(platform::lexists(tmp / "elsewhere/events.ndjson"));
}

}  // namespace
}  // namespace pellor_tessel::watch
