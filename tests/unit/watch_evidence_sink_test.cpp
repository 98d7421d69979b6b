// The evidence sink: construction checks, the health document's state machine and the
// order of writing (log first, health file only after a successful append).
#include <gtest/gtest.h>

#include <functional>

#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/watch/evidence_sink.hpp"
#include "test_support.hpp"

namespace pellor_tessel::watch {
namespace {

using testing::read_file;
using testing::TempDir;

// Feeds hand-made event records to the evidence sink and reads the resulting health file back from
// disk. rec builds the common envelope of a record, and Sink holds a temporary directory with one
// sink and parses the file anew on each query, so a check sees what was last written. The sink
// carries its state from one record to the next, so the order of the record calls matters and a
// test that needs a clean start makes another Sink. The refusal tests also check that a failed
// write leaves earlier content alone.
json::Value rec(const std::string& event, int sequence, json::Object fields = {}) {
  json::Value r{
      {"schema", "pellor.tessel.watch-event.v1"}, {"session_id", "s"}, {"sequence", sequence},
      {"generated_at", "2026-01-01T00:00:00Z"},   {"event", event},    {"version", "0.3.0"}};
  for (auto& m : fields) r.set(m.key, m.value);
  return r;
}

// The order of the members matters: state and health are built from tmp, so tmp comes first. The
// sink is declared last and therefore destroyed before the directory it writes to is removed.
struct Sink {
  TempDir tmp;
  std::string state = tmp / "state";
  std::string health = tmp / "state/status/health.json";
  std::unique_ptr<WatchEvidenceSink> sink;
  explicit Sink(bool with_log = false) {
    EvidenceOptions o;
    o.state_dir = state;
    o.health_file = health;
    if (with_log) o.event_log = tmp / "state/logs/events.ndjson";
    sink = std::make_unique<WatchEvidenceSink>(o);
  }
  json::Value doc() const { return json::strict_json_loads(read_file(health)); }
  std::string field(const char* key) const {
    // The document needs a name here, because the pointer from find leads into it. The key must
    // exist, as the pointer is used without a check.
    const json::Value d = doc();
    const json::Value* v = d.find(key);
    // Text comes back bare and anything else as compact JSON, so a null value reads as "null" and
    // a number as its digits.
    return v->is_string() ? v->as_string() : json::compact_json_line(*v);
  }
};

TEST(WatchEvidenceSink, HashesTheRunningExecutable) {
  Sink s;
  EXPECT_EQ(s.sink->runtime_executable(), platform::executable_path());
  EXPECT_EQ(s.sink->runtime_sha256(), sha256_file_hex(platform::executable_path()));
  EXPECT_EQ(s.sink->runtime_sha256().size(), 64u);
}

TEST(WatchEvidenceSink, WithoutFilesWritesNothingAndIgnoresLogBounds) {
  TempDir tmp;
  EvidenceOptions o;
  o.state_dir = tmp / "state";
  o.event_log_max_bytes = 1;
  // Zero backups lies outside the range of 1 to 10 that the next test enforces. It is accepted
  // here because no event log is set, so the log bounds are not looked at.
  o.event_log_backups = 0;
  WatchEvidenceSink sink(o);
  sink.record(rec("session_started", 1));
  EXPECT_FALSE(platform::lexists(tmp / "state"));
}

TEST(WatchEvidenceSink, ConstructionRefusesBadEvidencePaths) {
  TempDir tmp;
  EvidenceOptions o;
  o.state_dir = tmp / "state";
  o.health_file = tmp / "health.json";
  // The health file lies beside the state directory, not in it, and is refused. The braces are
  // needed: with parentheses the statement would declare a new variable named o instead of passing
  // the options.
  EXPECT_THROW(WatchEvidenceSink{o}, WatchError);
  // Removes the first fault, so the next refusal can come only from the number of backups.
  o.health_file.reset();
  o.event_log = tmp / "state/log";
  o.event_log_backups = 11;
  try {
    WatchEvidenceSink sink(o);
    ADD_FAILURE();
  } catch (const WatchError& e) {
    EXPECT_STREQ(e.what(), "event log backups must be between 1 and 10");
  }
}

TEST(WatchEvidenceSink, FirstDocumentForAFallbackIsStillStarting) {
  Sink s;
  // The fallback is recorded before any session_started, so the document must be complete without
  // a session: no active backend, no roots and an empty policy object instead of missing keys.
  s.sink->record(rec("backend_fallback", 1, {{"reason", "native backend unavailable: x"}}));
  const json::Value d = s.doc();
  EXPECT_EQ(d.find("schema")->as_string(), "pellor.antivirus.companion-health.v1");
  EXPECT_EQ(d.find("operational_state")->as_string(), "starting");
  EXPECT_TRUE(d.find("backend_active")->is_null());
  EXPECT_EQ(d.find("roots")->size(), 0u);
  EXPECT_TRUE(d.find("policy")->is_object());
  EXPECT_EQ(d.find("policy")->size(), 0u);
  EXPECT_EQ(d.find("last_event")->as_string(), "backend_fallback");
  EXPECT_EQ(d.find("sequence")->as_int(), 1);
  EXPECT_EQ(d.find("version")->as_string(), "0.3.0");
  EXPECT_EQ(d.find("process_id")->as_int(), platform::process_id());
  // The options leave the heartbeat interval unset, so 30 is its default; the formatter shows that
  // it is stored as a floating-point number.
  EXPECT_EQ(json::format_double(d.find("heartbeat_seconds")->as_double()), "30.0");
  EXPECT_TRUE(testing::has_owner_only_mode(s.health, 0600));
  EXPECT_EQ(d.as_object().size(), 19u);
}

TEST(WatchEvidenceSink, StateMovesFromHealthyToDegradedToStopped) {
  Sink s;
  s.sink->record(rec("session_started", 1,
                     {{"backend_active", "native"},
                      {"roots", json::Array{"/data"}},
                      {"policy", json::Value{{"product", "Pellor Antivirus"}}}}));
  EXPECT_EQ(s.field("operational_state"), "healthy");
  EXPECT_EQ(s.field("roots"), R"(["/data"])");
  // Counters keep whole numbers only: the flag and the ratio are left out, and files_hashed alone
  // survives.
  const json::Value stats{{"files_hashed", 3}, {"flag", true}, {"ratio", 0.5}};
  s.sink->record(rec(
      "scan_completed", 2,
      {{"outcome", "configured_rule_matches_detected"}, {"scan", json::Value{{"stats", stats}}}}));
  EXPECT_EQ(s.field("operational_state"), "healthy");
  EXPECT_EQ(s.field("last_outcome"), "configured_rule_matches_detected");
  EXPECT_EQ(s.field("counters"), R"({"files_hashed":3})");
  s.sink->record(rec("health_issue", 3, {{"code", "scan_scope_incomplete"}, {"message", "m"}}));
  EXPECT_EQ(s.field("operational_state"), "degraded");
  // Neither a complete scan nor a heartbeat that reports no trouble lifts the degraded state. Of
  // the events here only a new session_started does that.
  s.sink->record(rec("scan_completed", 4, {{"outcome", "no_configured_rule_matches"}}));
  s.sink->record(rec("health_heartbeat", 5,
                     {{"backend_active", 7},
                      {"operational_incomplete", false},
                      {"stats", json::Value{{"events_received", 9}}}}));
  EXPECT_EQ(s.field("operational_state"), "degraded");
  EXPECT_EQ(s.field("backend_active"), "null");  // a non-text value turns it into null
  // The counters are replaced, not merged: files_hashed from the earlier scan is gone.
  EXPECT_EQ(s.field("counters"), R"({"events_received":9})");
  // roots that are not all text leave the roots unchanged; the state becomes healthy again.
  s.sink->record(
      rec("session_started", 6, {{"backend_active", "polling"}, {"roots", json::Array{1}}}));
  EXPECT_EQ(s.field("operational_state"), "healthy");
  EXPECT_EQ(s.field("roots"), R"(["/data"])");
  // The end of a session carries its outcome and stats inside "summary", one level deeper than a
  // scan record does, and the sink must look there.
  s.sink->record(rec("session_completed", 7,
                     {{"summary", json::Value{{"outcome", "incomplete"},
                                              {"stats", json::Value{{"issues", 1}}}}}}));
  EXPECT_EQ(s.field("operational_state"), "stopped");
  EXPECT_EQ(s.field("last_outcome"), "incomplete");
  EXPECT_EQ(s.field("counters"), R"({"issues":1})");
}

TEST(WatchEvidenceSink, IncompleteBatchOrHeartbeatDegrades) {
  // Two separate sinks, because the degraded state sticks and would hide whether the heartbeat
  // alone causes it.
  Sink a;
  a.sink->record(rec("session_started", 1));
  a.sink->record(rec("scan_completed", 2, {{"outcome", "incomplete"}}));
  EXPECT_EQ(a.field("operational_state"), "degraded");
  Sink b;
  b.sink->record(rec("session_started", 1));
  b.sink->record(rec("health_heartbeat", 2, {{"operational_incomplete", true}}));
  EXPECT_EQ(b.field("operational_state"), "degraded");
}

TEST(WatchEvidenceSink, FailedAppendLeavesThePreviousHealthDocument) {
  Sink s(/*with_log=*/true);
  s.sink->record(rec("session_started", 1));
  // The padding of 5,000,000 characters makes the record too large to append. The log is written
  // first, so the throw comes before the health file is touched, and it still shows sequence 1.
  const json::Value big =
      rec("scan_completed", 2, {{"outcome", "x"}, {"pad", std::string(5000000, 'p')}});
  EXPECT_THROW(s.sink->record(big), WatchError);
  EXPECT_EQ(s.field("last_event"), "session_started");
  EXPECT_EQ(s.field("sequence"), "1");
}

// The health file is checked once, at construction; whatever takes the place of its folder or
// of the file itself later is refused by its path, never written through nor replaced.
TEST(WatchEvidenceSink, WhatReplacesTheHealthFileLaterIsRefused) {
  const bool links = testing::symlinks_supported(), fifos = testing::fifos_supported();
  if (!links && !fifos) GTEST_SKIP() << testing::NO_SYMLINKS;
  struct Case {
    const char* name;
    bool needs_links;
    std::function<void(const Sink&)> replace;
    std::string refused;  // the path named, relative to the state directory
    std::string message;
  };
  const Case cases[] = {
      {"folder replaced by a link", true,
       [](const Sink& s) {
         platform::rename_path(s.state + "/status", s.state + "/moved");
         testing::make_symlink(s.tmp / "elsewhere", s.state + "/status");
       },
       "status", "state folder must be a directory, not a link"},
      {"file replaced by a link", true,
       [](const Sink& s) {
         platform::unlink_path(s.health);
         testing::make_symlink(s.tmp / "elsewhere/health.json", s.health);
       },
       "status/health.json", "not a regular file"},
      {"file replaced by a FIFO", false,
       [](const Sink& s) {
         platform::unlink_path(s.health);
         // A plain open for writing would block on a FIFO that has no reader, so the sink has to
         // refuse it without waiting.
         testing::make_fifo(s.health);
       },
       "status/health.json", "not a regular file"},
  };
  for (const Case& c : cases) {
    // Each case is skipped by its own need, so the FIFO case still runs where links cannot be
    // made, and the other way round.
    if (c.needs_links ? !links : !fifos) continue;
    Sink s;
    platform::make_directories(s.tmp / "elsewhere");
    // Bait behind the links: a write that follows a link would change this text.
    testing::write_file(s.tmp / "elsewhere/health.json", "keep");
    // A first document must exist before the swap, so that the folder and the file are there to be
    // replaced.
    s.sink->record(rec("session_started", 1));
    c.replace(s);
    try {
      s.sink->record(rec("health_issue", 2));
      ADD_FAILURE() << c.name;
    } catch (const OsError& e) {
      EXPECT_EQ(e.what(), join_path(s.state, c.refused) + ": " + c.message) << c.name;
    }
    EXPECT_EQ(read_file(s.tmp / "elsewhere/health.json"), "keep") << c.name;
    // Counts the entries as well, since a temporary file created through the linked folder would
    // leave the bait's text unchanged.
    EXPECT_EQ(platform::list_directory(s.tmp / "elsewhere").size(), 1u) << c.name;
    EXPECT_TRUE(platform::lexists(s.health)) << c.name;
  }
}

}  // namespace
}  // namespace pellor_tessel::watch
