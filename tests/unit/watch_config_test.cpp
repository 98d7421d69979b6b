// Watch configuration bounds, root normalisation, the watch lock and the outcome rule.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/feed/feed_store.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/watch/config.hpp"
#include "test_support.hpp"

namespace pellor_tessel::watch {
namespace {

using testing::TempDir;

// Checks the watch module's settings, backend names, root normalisation, lock and session summary
// against fixed answers. This helper and roots_error turn a WatchError into its message and give
// an empty string when nothing is thrown, so one equality covers both acceptance and refusal; an
// exception of another type escapes them and fails the test. The root and lock tests work on real
// trees in a TempDir, since the answers depend on links, inodes and what exists. The summary and
// policy tests compare whole texts and key lists, so a renamed or added field shows up here.
std::string config_error(const WatchSettings& s) {
  try {
    WatchConfig config(s);
    return "";
  } catch (const WatchError& e) {
    return e.what();
  }
}

// Settings that pass validation as they stand, which the first row of the bounds table proves with
// its empty setter. Each case spoils a copy of them, so a refusal can come only from the field the
// case touched.
WatchSettings base() {
  WatchSettings s;
  s.roots = {"/srv"};
  s.state_dir = "/state";
  return s;
}

TEST(WatchConfig, BoundsAreInclusiveAndCheckedInOrder) {
  // NaN compares false with both bounds, so a check written as "below the minimum or above the
  // maximum" would accept it. The table demands the range message, which forces a check that asks
  // whether the value is inside.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::function<void(WatchSettings&)> set;
    std::string error;
  };
  const Case cases[] = {
      {[](WatchSettings&) {}, ""},
      {[](WatchSettings& s) { s.debounce_seconds = 0.05; }, ""},
      {[](WatchSettings& s) { s.debounce_seconds = 30; }, ""},
      {[](WatchSettings& s) { s.debounce_seconds = 0.04; },
       "debounce_seconds must be between 0.05 and 30"},
      {[&](WatchSettings& s) { s.debounce_seconds = nan; },
       "debounce_seconds must be between 0.05 and 30"},
      {[](WatchSettings& s) { s.poll_seconds = 0.05; }, ""},
      {[](WatchSettings& s) { s.poll_seconds = 60; }, ""},
      {[](WatchSettings& s) { s.poll_seconds = 60.01; },
       "poll_seconds must be between 0.05 and 60"},
      {[](WatchSettings& s) { s.reconcile_seconds = 0.1; }, ""},
      {[](WatchSettings& s) { s.reconcile_seconds = 86400; }, ""},
      {[](WatchSettings& s) { s.reconcile_seconds = 0.09; },
       "reconcile_seconds must be between 0.1 and 86400"},
      {[](WatchSettings& s) { s.event_queue_size = 16; }, ""},
      {[](WatchSettings& s) { s.event_queue_size = 1000000; }, ""},
      {[](WatchSettings& s) { s.event_queue_size = 15; },
       "event_queue_size must be between 16 and 1000000"},
      {[](WatchSettings& s) { s.event_queue_size = 1000001; },
       "event_queue_size must be between 16 and 1000000"},
      {[](WatchSettings& s) { s.heartbeat_seconds = 0.1; }, ""},
      {[](WatchSettings& s) { s.heartbeat_seconds = 3600; }, ""},
      {[&](WatchSettings& s) { s.heartbeat_seconds = std::numeric_limits<double>::infinity(); },
       "heartbeat_seconds must be between 0.1 and 3600"},
      {[](WatchSettings& s) { s.roots.clear(); }, "at least one watch directory is required"},
      // Two bad fields: only the first in validation order is reported.
      {[](WatchSettings& s) {
         // Both fields are invalid, and the heartbeat message must win, so the range of
         // heartbeat_seconds is checked before the root list is looked at.
         s.heartbeat_seconds = 0;
         s.roots.clear();
       },
       "heartbeat_seconds must be between 0.1 and 3600"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps an earlier bad value from hiding the one under test.
    WatchSettings s = base();
    c.set(s);
    EXPECT_EQ(config_error(s), c.error);
  }
}

TEST(WatchBackend, TextIsReadAndWrittenAtTheEdgeOnly) {
  for (const WatchBackend b : {WatchBackend::Auto, WatchBackend::Native, WatchBackend::Polling})
    EXPECT_EQ(parse_watch_backend(to_text(b)), b);
  // These inputs fix the parser as exact: "Native" shows that case matters, "auto " that blanks
  // are not trimmed, and the empty string that there is no default.
  for (const char* bad : {"inotify", "", "Native", "auto "}) {
    try {
      parse_watch_backend(bad);
      // Reached when the parser returns instead of throwing; without it a wrongly accepted name
      // would pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const WatchError& e) {
      EXPECT_STREQ(e.what(), "watch backend must be auto, native, or polling");
    }
  }
  EXPECT_EQ(active_backend_text(std::nullopt), "not-started");
}

std::string roots_error(const std::vector<std::string>& roots, const std::string& state) {
  try {
    normalize_watch_roots(roots, state);
    return "";
  } catch (const WatchError& e) {
    return e.what();
  }
}

TEST(WatchRoots, NestedAndDuplicateRootsCollapseOutermostFirst) {
  TempDir tmp;
  // "ab" begins with the text "a" but is a sibling, while "b/c" really lies inside "b". A prefix
  // comparison that ignores the separator would wrongly fold "ab" away.
  for (const char* d : {"a", "ab", "b", "b/c"}) platform::make_directories(tmp / d);
  // Five inputs shrink to three: "a/" is "a" again, and "b/c" is covered by "b" although it is
  // listed before it, so a root cannot be judged against earlier ones alone.
  const auto roots = normalize_watch_roots(
      {tmp / "b/c", tmp / "a", tmp / "b", tmp / "ab", tmp / "a/"}, tmp / "state");
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].path, tmp / "a");
  EXPECT_EQ(roots[1].path, tmp / "b");
  EXPECT_EQ(roots[2].path, tmp / "ab");  // /ab is not within /a
  // The device and inode kept with a root must be those of the directory itself at the time of the
  // call, as lstat reports them.
  const platform::FileStatus st = platform::lstat(tmp / "a");
  EXPECT_EQ(roots[0].device, st.device);
  EXPECT_EQ(roots[0].inode, st.inode);
}

TEST(WatchRoots, RefusalsNameTheFirstOffendingRoot) {
  if (!testing::symlinks_supported()) GTEST_SKIP() << testing::NO_SYMLINKS;
  TempDir tmp;
  platform::make_directories(tmp / "dir");
  platform::make_directories(tmp / "state/inner");
  testing::write_file(tmp / "file", "x");
  testing::make_symlink(tmp / "dir", tmp / "link");
  const std::string state = tmp / "state";
  EXPECT_EQ(roots_error({tmp / "state"}, state),
            "watch root is inside the excluded state directory: " + state);
  // This path does not exist, yet the state directory message is expected: lying inside the state
  // directory is tested before existence.
  EXPECT_EQ(roots_error({tmp / "state/missing"}, state),
            "watch root is inside the excluded state directory: " + tmp / "state/missing");
  // The link leads to a good directory and is refused all the same, so the root itself must be
  // examined without following it.
  EXPECT_EQ(roots_error({tmp / "link"}, state),
            "watch root must not be a symlink or reparse point: " + tmp / "link");
  EXPECT_EQ(roots_error({tmp / "file"}, state),
            "watch root must be an existing directory: " + tmp / "file");
  // The first root is good and the other two are bad. The error names "missing" because roots are
  // judged in the order given, and the system's reason is appended to the path.
  EXPECT_EQ(roots_error({tmp / "dir", tmp / "missing", tmp / "file"}, state),
            "watch root is not accessible: " + tmp / "missing" + ": No such file or directory");
  // A root that contains the state directory is fine.
  EXPECT_EQ(roots_error({tmp.path()}, state), "");
  // Inside it once links are resolved: through a linked parent, or a state directory that is
  // itself a link.
  testing::make_symlink(state, (tmp / "state-parent"));
  // By its text this root is not below the state directory; it becomes state/inner once the link
  // is resolved. The message still shows the caller's spelling, not the resolved one.
  EXPECT_EQ(roots_error({tmp / "state-parent/inner"}, state),
            "watch root is inside the excluded state directory: " + tmp / "state-parent/inner");
  EXPECT_EQ(roots_error({tmp / "state/inner"}, tmp / "state-parent"),
            "watch root is inside the excluded state directory: " + tmp / "state/inner");
}

// One state directory can be reached by several names. The expected list starts with the
// configured spelling and adds the form seen through a root that contains the directory, unless it
// is the same text. In the second case the root real-link/root adds real-link/root/state. Roots
// that do not contain it add nothing, and a missing root is passed over without an error.
TEST(WatchRoots, StateDirectorySpellingsBelowEachRoot) {
  if (!testing::symlinks_supported()) GTEST_SKIP() << testing::NO_SYMLINKS;
  TempDir tmp;
  platform::make_directories(tmp / "real/root/state");
  platform::make_directories(tmp / "other");
  testing::make_symlink(tmp / "real/root/state", tmp / "state-link");
  testing::make_symlink(tmp / "real", tmp / "real-link");
  struct Case {
    std::vector<std::string> roots;
    std::string state;
    std::vector<std::string> spellings;
  };
  const Case cases[] = {
      {{tmp / "real/root", tmp / "other"},
       tmp / "state-link",
       {tmp / "state-link", tmp / "real/root/state"}},
      {{tmp / "real-link/root"},
       tmp / "real/root/state",
       {tmp / "real/root/state", tmp / "real-link/root/state"}},
      {{tmp / "real/root"}, tmp / "real/root/state", {tmp / "real/root/state"}},
      {{tmp / "other", tmp / "missing"}, tmp / "state-link", {tmp / "state-link"}},
  };
  for (const Case& c : cases) EXPECT_EQ(state_directory_spellings(c.roots, c.state), c.spellings);
}

TEST(WatchLock, OneWatchPerStateDirectory) {
  TempDir tmp;
  const std::string state = tmp / "state";
  {
    // The state directory does not exist yet, so taking the lock has to create the folders down to
    // status. The lock lasts as long as the returned object, which is why it needs a name.
    auto held = watch_lock(state);
    EXPECT_TRUE(platform::lexists(state + "/status/.watch.lock"));
    try {
      // The refusal must come at once and within the same process; a lock that waited for its
      // holder would hang the test here.
      auto second = watch_lock(state);
      ADD_FAILURE();
    } catch (const WatchError& e) {
      EXPECT_STREQ(e.what(), "another foreground watch session is using this state directory");
    }
    // The feed update lock is a different file.
    const auto feed = feed::update_lock(state);
  }
  // Throws, and so fails the test, if leaving the block above did not release the lock.
  auto again = watch_lock(state);
}

TEST(WatchSummary, OutcomeRuleAndJsonForm) {
  WatchSummary s;
  s.backend_requested = WatchBackend::Auto;
  s.backend_active = WatchBackend::Polling;
  // The findings stay at 2 while the flags are raised one after another, which shows the
  // precedence: interrupted beats incomplete, and incomplete beats the findings.
  s.stats.findings = 2;
  EXPECT_EQ(s.outcome(), "configured_rule_matches_detected");
  s.operational_incomplete = true;
  EXPECT_EQ(s.outcome(), "incomplete");
  s.interrupted = true;
  EXPECT_EQ(s.outcome(), "interrupted");
  s.interrupted = s.operational_incomplete = false;
  s.stats.findings = 0;
  EXPECT_EQ(s.outcome(), "no_configured_rule_matches");

  s.health_issues = {{"watch_backend_stopped", "m"}};
  s.quarantine_requested = true;
  const json::Value d = s.to_json();
  EXPECT_EQ(json::compact_json_line(d.find("health_issues")->as_array()[0]),
            R"({"code":"watch_backend_stopped","message":"m"})");
  // No fallback reason was set; the key must still be there with a null value, so a reader can
  // count on its presence.
  EXPECT_TRUE(d.find("fallback_reason")->is_null());
  EXPECT_EQ(d.find("schema")->as_string(), "pellor.tessel.watch-summary.v1");
  // A new counter in the stats breaks this number on purpose, so it cannot enter the JSON form
  // unnoticed.
  EXPECT_EQ(d.find("stats")->as_object().size(), 17u);
  EXPECT_EQ(*d.find("policy"), watch_policy(true));
  std::vector<std::string> keys;
  for (const auto& m : d.as_object()) keys.push_back(m.key);
  // Vectors compare element by element, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schema", "started_at", "completed_at", "outcome", "backend_requested",
                      "backend_active", "fallback_reason", "roots", "interrupted",
                      "operational_incomplete", "stats", "health_issues", "policy"}));
}

TEST(WatchPolicy, OnlyQuarantineRequestedVaries) {
  json::Value off = watch_policy(false), on = watch_policy(true);
  EXPECT_EQ(
      json::compact_json_line(off),
      R"({"automatic_provider_changes":false,"background_service":false,"engine":"Pellor Tessel",)"
      R"("existing_protection_must_remain_active":true,"kernel_or_os_access_mediation":false,)"
      R"("mode":"foreground-post-change-protection","no_match_meaning":"no configured rule matches in completed scans only",)"
      R"("pre_access_enforcement":false,"primary_antivirus":false,"product":"Pellor Antivirus",)"
      R"("quarantine_requested":false,"quarantine_requires_explicit_flag":true,"real_time_protection":false})");
  // With this one field set back, the two policies must be equal, which proves that the flag
  // changes nothing else.
  on.set("quarantine_requested", false);
  EXPECT_EQ(on, off);
}

}  // namespace
}  // namespace pellor_tessel::watch
