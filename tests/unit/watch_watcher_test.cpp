// The watch loop driven by fake observers, a fake clock and a fake scan: record sequence,
// deadlines, every health issue, quarantine results, interrupts and the outcome rule.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/rules.hpp"
#include "pellor_tessel/vault/quarantine.hpp"
#include "pellor_tessel/watch/watcher.hpp"
#include "test_support.hpp"

namespace pellor_tessel::watch {
namespace {

using testing::TempDir;
using testing::write_file;

// What the loop did to the fake observers of one factory.
struct ObserverLog {
  // Counts observers actually built; a factory call that throws leaves it unchanged, while
  // factory_timeouts still gets an entry.
  int created = 0;
  std::vector<double> factory_timeouts;
  std::vector<std::string> scheduled;
  int starts = 0;
  int stops = 0;
  // One entry per join call, with nullopt standing for a join without a time limit. Tests tell a
  // normal shutdown (10.0) from the clean-up of a half-started observer (5.0) by this value.
  std::vector<std::optional<double>> joins;
  // Behaviour.
  std::optional<std::string> fail_factory;  // WatchError message
  // The default -1 can't equal a list size, so no schedule call fails unless a test sets an index.
  // Index 1 makes the second root fail after the first was accepted.
  int fail_schedule_at = -1;                // index of the schedule call that fails
  // Set by start and cleared by stop, but tests also clear it directly to play an observer that
  // died by itself.
  bool alive = false;
  // Borrowed pointer to the handler of the last successful schedule call. It stays null until
  // then, and it must not be used once the watcher that supplied it is gone.
  FileSystemEventHandler* handler = nullptr;
};

// Holds no state of its own: everything goes to the shared log, so a test can still read what
// happened after the watcher has destroyed its observer.
class FakeObserver : public Observer {
 public:
  explicit FakeObserver(std::shared_ptr<ObserverLog> log) : log_(std::move(log)) {}
  void schedule(FileSystemEventHandler& handler, const std::string& dir, bool recursive) override {
    EXPECT_TRUE(recursive);
    // The number of entries so far is the index of this call. Failed calls are logged too, so the
    // index keeps counting attempts and the configured failure happens once.
    if (static_cast<int>(log_->scheduled.size()) == log_->fail_schedule_at) {
      log_->scheduled.push_back("FAILED " + dir);
      throw WatchError("cannot watch " + dir);
    }
    log_->scheduled.push_back(dir);
    log_->handler = &handler;
  }
  void start() override {
    ++log_->starts;
    log_->alive = true;
  }
  void stop() override {
    ++log_->stops;
    log_->alive = false;
  }
  void join(std::optional<double> timeout) override { log_->joins.push_back(timeout); }
  bool is_alive() const override { return log_->alive; }

 private:
  std::shared_ptr<ObserverLog> log_;
};

// The returned factory shares ownership of the log and reads its behaviour fields at call time, so
// a test may set fail_factory after options() has built the factory.
ObserverFactory fake_factory(const std::shared_ptr<ObserverLog>& log) {
  return [log](double timeout) -> std::unique_ptr<Observer> {
    // Logged before the possible throw, so a test can see that a failing factory was tried and
    // with which timeout.
    log->factory_timeouts.push_back(timeout);
    if (log->fail_factory) throw WatchError(*log->fail_factory);
    ++log->created;
    return std::make_unique<FakeObserver>(log);
  };
}

// Delivers one event synchronously on the caller's thread. The ASSERT leaves just this helper when
// no handler is scheduled: the test is marked failed, but its calling code goes on.
void emit_event(ObserverLog& log, FileSystemEvent::Kind kind, const std::string& path,
                bool dir = false) {
  ASSERT_NE(log.handler, nullptr);
  FileSystemEvent event;
  // The kind also decides which path field is filled below: a Moved event carries the path in
  // dest_path and leaves src_path at its default, the other kinds do the reverse.
  event.kind = kind;
  event.is_directory = dir;
  (kind == FileSystemEvent::Kind::Moved ? event.dest_path : event.src_path) = path;
  log.handler->dispatch(event);
}

// One watch with everything faked but the roots, which are real directories.
struct Harness {
  TempDir tmp;
  // These initialisers use tmp, so tmp must stay declared before them; members are initialised in
  // declaration order.
  std::string root = tmp / "root";
  std::string state = tmp / "state";
  std::shared_ptr<ObserverLog> native = std::make_shared<ObserverLog>();
  std::shared_ptr<ObserverLog> polling = std::make_shared<ObserverLog>();
  // Fake time moves on when the loop reads the clock, or when a test adds to it, so runs of many
  // fake seconds finish quickly. With the 0.05 step a run of 1.0 takes about 20 readings.
  double now = 1000.0;
  double step = 0.05;                                // fake seconds per clock reading
  std::vector<std::function<bool(double)>> actions;  // run on clock readings until they return true
  std::vector<json::Value> records;
  std::vector<std::pair<double, std::vector<std::string>>> scans;  // (clock, paths)
  // When left empty, each scan returns a default ScanResult, which the tests treat as a scan
  // without matches.
  std::function<ScanResult(const std::vector<std::string>&)> scan_result;
  std::vector<double> health_checks;
  // When left empty, the check reports nullopt, meaning healthy; a returned string is the reason
  // to stop.
  std::function<std::optional<std::string>()> health;
  QuarantineFunction quarantine;
  std::function<void(const json::Value&)> record_hook;
  ExclusionTest excluded;
  PassCallback on_pass;
  WatchSettings settings;

  // Creates the root but just names the state directory. Tests that need the state directory on
  // disk make it themselves.
  Harness() {
    platform::make_directory(root, 0755);
    settings.roots = {root};
    settings.state_dir = state;
    // At the default step this quiet period is about 10 clock readings, short enough for a run of
    // 2 or 3 fake seconds to include it.
    settings.debounce_seconds = 0.5;
  }

  // The callbacks capture this, so the harness must outlive the watcher. quarantine, excluded and
  // on_pass are copied here and must be set before the call; record_hook and health are looked up
  // at each use and may be set later.
  WatcherOptions options() {
    WatcherOptions o;
    o.on_record = [this](const json::Value& r) {
      // Stored before the hook runs, so a record whose hook throws still shows up in events().
      records.push_back(r);
      if (record_hook) record_hook(r);
    };
    o.native_observer_factory = fake_factory(native);
    o.polling_observer_factory = fake_factory(polling);
    // Doubles as the scheduler of the tests: time advances first, then due actions run on the
    // thread that reads the clock. An action must not read this clock itself, because it is
    // cleared after it returns and would be entered again.
    o.clock = [this] {
      now += step;
      // Finished actions are emptied rather than erased, which keeps the iteration valid. For the
      // same reason an action must not call at(), whose push_back could move the vector while it
      // is being walked.
      for (auto& action : actions)
        if (action && action(now)) action = nullptr;
      return now;
    };
    o.health_check = [this]() -> std::optional<std::string> {
      // Recorded before the check runs, so a health function can use the list size as its own call
      // number, starting at 1.
      health_checks.push_back(now);
      return health ? health() : std::nullopt;
    };
    o.quarantine = quarantine;
    o.excluded = excluded;
    o.on_pass = on_pass;
    return o;
  }

  // Builds a watcher around the fake scan. Settings are passed by the values they have now, so
  // tests finish changing them before calling this or run().
  std::unique_ptr<ForegroundProtectionWatcher> watcher() {
    auto scan = [this](const std::vector<std::string>& paths) {
      // Logged before scan_result is called: that function sees scans.size() == 1 during the
      // baseline, and a scan that throws is still listed.
      scans.emplace_back(now, paths);
      ScanResult result;
      if (scan_result) result = scan_result(paths);
      // Overwrites whatever roots the test's function set, so those functions can leave the field
      // alone.
      result.roots = paths;
      return result;
    };
    return std::make_unique<ForegroundProtectionWatcher>(ScanFunction(scan), WatchConfig(settings),
                                                         options());
  }

  // The watcher lives just for this call, so events must be emitted from inside it, through at()
  // or one of the hooks.
  WatchSummary run(std::optional<double> duration) { return watcher()->run(duration); }

  std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.find("event")->as_string());
    return names;
  }
  std::vector<json::Value> of(const std::string& event) const {
    std::vector<json::Value> found;
    for (const auto& r : records)
      if (r.find("event")->as_string() == event) found.push_back(r);
    return found;
  }
  // Runs action once, at the first clock reading at or after at.
  void at(double offset, std::function<void()> action) {
    // Counts from the clock value when at() is called, not from the start of the run. With the
    // initial 1000.0, an offset of 0.5 falls due at the first reading of 1000.5 or later.
    const double when = now + offset;
    // Captured by value, because the closure stays in actions long after this call has returned.
    actions.push_back([when, action](double t) {
      if (t < when) return false;
      action();
      return true;
    });
  }
};

std::vector<std::string> texts(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) out.push_back(v.as_string());
  return out;
}

// The reference for an eventless run: three records, one baseline scan and one orderly shutdown.
// Later tests look for deviations from this sequence.
TEST(WatchLoop, QuietRunEmitsStartBaselineCompletion) {
  Harness h;
  h.settings.backend = WatchBackend::Native;
  const WatchSummary summary = h.run(1.0);
  ASSERT_EQ(h.events(),
            (std::vector<std::string>{"session_started", "scan_completed", "session_completed"}));
  std::string session;
  for (std::size_t i = 0; i < h.records.size(); ++i) {
    const json::Value& r = h.records[i];
    EXPECT_EQ(r.find("schema")->as_string(), "pellor.tessel.watch-event.v1");
    // Sequence numbers start at 1, so the record at index 0 must carry 1.
    EXPECT_EQ(r.find("sequence")->as_int(), static_cast<int64_t>(i + 1));
    if (i == 0) session = r.find("session_id")->as_string();
    EXPECT_EQ(r.find("session_id")->as_string(), session);
  }
  // The usual text form of a UUID has 36 characters. Index 14 follows 8 digits, a dash, 4 digits
  // and a dash, and holds the version digit, here 4 for a random UUID.
  EXPECT_EQ(session.size(), 36u);
  EXPECT_EQ(session[14], '4');
  const json::Value& started = h.records[0];
  EXPECT_EQ(started.find("backend_active")->as_string(), "native");
  EXPECT_TRUE(started.find("fallback_reason")->is_null());
  EXPECT_EQ(texts(*started.find("roots")), std::vector<std::string>{h.root});
  EXPECT_EQ(texts(*h.records[1].find("triggers")), std::vector<std::string>{"initial_baseline"});
  EXPECT_EQ(h.records[1].find("outcome")->as_string(), "no_configured_rule_matches");
  EXPECT_EQ(summary.outcome(), "no_configured_rule_matches");
  // The baseline counts both as a reconciliation and as a scan batch, so each counter is 1 without
  // any event.
  EXPECT_EQ(summary.stats.reconciliations, 1u);
  EXPECT_EQ(summary.stats.scan_batches, 1u);
  // The closing record and the returned summary must agree in full, so nothing may change the
  // counters after that record is built.
  EXPECT_EQ(*h.records[2].find("summary"), summary.to_json());
  // The observer was stopped and joined with 10 seconds exactly once.
  EXPECT_EQ(h.native->stops, 1);
  EXPECT_EQ(h.native->joins, (std::vector<std::optional<double>>{10.0}));
  // The test leaves poll_seconds alone, so 1.0 is its default, and it reaches the native factory
  // too.
  EXPECT_EQ(h.native->factory_timeouts, std::vector<double>{1.0});
}

// The two bad values sit just outside the range; 604800 seconds is 7 * 24 * 3600, one week.
TEST(WatchLoop, DurationBoundsAreCheckedBeforeTheObserverStarts) {
  for (double bad : {0.09, 604801.0}) {
    Harness h;
    EXPECT_THROW(
        {
          try {
            h.run(bad);
          } catch (const WatchError& e) {
            // The inner catch checks the text and rethrows, so the surrounding EXPECT_THROW can
            // still check the type.
            EXPECT_STREQ(e.what(), "duration_seconds must be between 0.1 and 604800");
            throw;
          }
        },
        WatchError);
    EXPECT_EQ(h.native->factory_timeouts.size(), 0u);
    EXPECT_TRUE(h.records.empty());
  }
  Harness h;
  // The lower bound is inclusive: exactly 0.1 runs to a normal end.
  EXPECT_EQ(h.run(0.1).outcome(), "no_configured_rule_matches");
}

// The backend setting is left at its default, which therefore has to be the automatic choice for
// this fallback to happen.
TEST(WatchLoop, AutoFallsBackToPollingWithTheReason) {
  Harness h;
  // Differs from the default of 1.0, so finding it in both logs shows that the setting was passed
  // on.
  h.settings.poll_seconds = 0.25;
  h.native->fail_factory = "Windows native watch notification mask is invalid";
  const WatchSummary summary = h.run(0.5);
  // Guards the indexing below; a run with fewer records ends the test here instead of reading past
  // the vector.
  ASSERT_GE(h.records.size(), 2u);
  const std::string reason =
      "native backend unavailable: WatchError: Windows native watch notification mask is invalid";
  EXPECT_EQ(h.events()[0], "backend_fallback");
  EXPECT_EQ(h.records[0].find("reason")->as_string(), reason);
  // The fallback record comes before session_started and takes sequence number 1, so a reader
  // can't assume that the first record starts the session.
  EXPECT_EQ(h.records[0].find("sequence")->as_int(), 1);
  EXPECT_EQ(h.records[1].find("backend_active")->as_string(), "polling");
  EXPECT_EQ(h.records[1].find("fallback_reason")->as_string(), reason);
  EXPECT_EQ(summary.backend_active, WatchBackend::Polling);
  EXPECT_EQ(summary.fallback_reason, reason);
  // Both factories got poll_seconds.
  EXPECT_EQ(h.native->factory_timeouts, std::vector<double>{0.25});
  EXPECT_EQ(h.polling->factory_timeouts, std::vector<double>{0.25});
}

// With an explicit backend the message names that backend. In automatic mode it carries the
// polling error alone, so the native text "no inotify" does not appear in the third expected
// message.
TEST(WatchLoop, StartFailuresBecomeWatchErrorsWithoutRecords) {
  struct Case {
    std::string backend;
    bool native_fails, polling_fails;
    std::string message;
  };
  const Case cases[] = {
      {"native", true, false, "native watch backend failed to start: no inotify"},
      {"polling", false, true, "polling watch backend failed to start: no listing"},
      {"auto", true, true,
       "native backend failed and polling fallback failed to start: no listing"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.settings.backend = parse_watch_backend(c.backend);
    if (c.native_fails) h.native->fail_factory = "no inotify";
    if (c.polling_fails) h.polling->fail_factory = "no listing";
    try {
      h.run(1.0);
      // Reached when run() returns normally, which would otherwise let the case pass without
      // checking any message.
      ADD_FAILURE() << c.backend;
    } catch (const WatchError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Holds for the automatic case as well: when polling fails too, not even a backend_fallback
    // record is written.
    EXPECT_TRUE(h.records.empty()) << c.backend;
    // "polling" never touches the native factory.
    if (c.backend == "polling") {
      EXPECT_TRUE(h.native->factory_timeouts.empty());
    }
  }
}

// The first root is scheduled and the second fails, so an observer exists that was never started.
// It must still be stopped and joined, or it could go on holding its first watch beside the
// polling one.
TEST(WatchLoop, HalfStartedObserverIsStoppedBeforeFallingBack) {
  Harness h;
  const std::string second = h.tmp / "second";
  platform::make_directory(second, 0755);
  h.settings.roots = {h.root, second};
  // Index 1 is the second schedule call, after h.root was accepted.
  h.native->fail_schedule_at = 1;
  const WatchSummary summary = h.run(0.5);
  EXPECT_EQ(h.native->stops, 1);
  // The clean-up join waits up to 5 seconds, unlike the 10 seconds at the end of a run.
  EXPECT_EQ(h.native->joins, (std::vector<std::optional<double>>{5.0}));
  EXPECT_EQ(h.native->starts, 0);
  // Polling starts over with both roots, including the one the native observer had already
  // accepted.
  EXPECT_EQ(h.polling->scheduled, (std::vector<std::string>{h.root, second}));
  EXPECT_EQ(summary.backend_active, WatchBackend::Polling);
  EXPECT_EQ(*summary.fallback_reason,
            "native backend unavailable: WatchError: cannot watch " + second);
}

// A dead observer delivers no events, which looks the same as a quiet tree. The loop has to poll
// is_alive and report unknown coverage instead of running on to the 100 second limit.
TEST(WatchLoop, ObserverThatDiesStopsTheRun) {
  for (const std::string backend : {"native", "polling"}) {
    Harness h;
    h.settings.backend = parse_watch_backend(backend);
    auto log = backend == "native" ? h.native : h.polling;
    h.at(0.5, [log] { log->alive = false; });
    const WatchSummary summary = h.run(100.0);
    ASSERT_EQ(summary.health_issues.size(), 1u);
    EXPECT_EQ(summary.health_issues[0].code, "watch_backend_stopped");
    EXPECT_EQ(summary.health_issues[0].message,
              backend + " watch backend stopped unexpectedly; coverage is unknown");
    EXPECT_EQ(summary.outcome(), "incomplete");
    EXPECT_EQ(summary.stats.issues, 1u);
    EXPECT_LT(h.now, 1010.0);  // stopped long before the duration
    // stop and join are still called once on an observer that is already dead, so shutdown does
    // not depend on is_alive.
    EXPECT_EQ(log->stops, 1);
    EXPECT_EQ(log->joins, (std::vector<std::optional<double>>{10.0}));
  }
}

// Each change happens at about 0.5 fake seconds, while the loop runs. The last case leaves the
// directory itself untouched and just reports the loss through on_watch_lost, which must stop the
// run just the same.
TEST(WatchLoop, RootThatVanishesOrChangesStopsTheRun) {
  struct Case {
    std::string name;
    std::function<void(Harness& h)> change;
    std::string code;
    std::string message_start;
  };
  const std::string no_longer = "watch root is no longer the original regular directory: ";
  const Case cases[] = {
      {"removed", [](Harness& h) { platform::remove_tree(h.root); }, "watch_root_unavailable",
       "watch root failed: "},
      {"replaced by a directory",
       [](Harness& h) {
         // Renaming keeps the original directory in existence, so the new one at the same path is
         // sure to have another inode.
         platform::rename_path(h.root, h.tmp / "old");
         platform::make_directory(h.root, 0755);
       },
       "watch_root_identity_changed", "watch root device/inode changed: "},
      // Between two turns, and the file system free to hand out the old inode number again.
      {"removed and made again in place",
       [](Harness& h) {
         ASSERT_EQ(::rmdir(h.root.c_str()), 0);
         platform::make_directory(h.root, 0755);
       },
       "watch_root_identity_changed", "watch root device/inode changed: "},
      {"replaced by a file",
       [](Harness& h) {
         platform::rename_path(h.root, h.tmp / "old");
         write_file(h.root, "x");
       },
       "watch_root_identity_changed", no_longer},
      {"replaced by a link",
       [](Harness& h) {
         // The link leads to the original directory, so a check that followed links would find the
         // same device and inode and notice nothing. The path itself has to be examined.
         platform::rename_path(h.root, h.tmp / "old");
         testing::make_symlink(h.tmp / "old", h.root);
       },
       "watch_root_identity_changed", no_longer},
      {"lost by the observer", [](Harness& h) { h.native->handler->on_watch_lost(h.root); },
       "watch_root_identity_changed", no_longer},
  };
  for (const Case& c : cases) {
    if (c.name == std::string("replaced by a link") && !testing::symlinks_supported()) continue;
    // The watch holds its roots open. Windows keeps the name of a directory removed while it
    // is open until the last handle closes, so nothing can be made in its place meanwhile;
    // Wine even lets such a directory be opened and examined as before.
    if (c.name == std::string("removed and made again in place") &&
        host_path_style() == PathStyle::Windows)
      continue;
    if (c.name == std::string("removed") && testing::running_on_wine()) continue;
    Harness h;
    // Capturing by reference is fine here, because the case and the harness both outlive the run
    // that calls the action.
    h.at(0.5, [&] { c.change(h); });
    const WatchSummary summary = h.run(100.0);
    ASSERT_EQ(summary.health_issues.size(), 1u) << c.name;
    EXPECT_EQ(summary.health_issues[0].code, c.code) << c.name;
    // rfind with position 0 returns 0 exactly when the message starts with the given text, so
    // system-dependent wording after the path is allowed.
    EXPECT_EQ(summary.health_issues[0].message.rfind(c.message_start + h.root, 0), 0u)
        << c.name << ": " << summary.health_issues[0].message;
    EXPECT_EQ(summary.outcome(), "incomplete");
    EXPECT_EQ(h.events().back(), "session_completed");
    // The issue is recorded directly before the closing record: no further scan runs once a root
    // is in doubt.
    EXPECT_EQ(h.events()[h.events().size() - 2], "health_issue");
  }
}

TEST(WatchLoop, HealthCheckMessageStopsTheRunCleanedAndCut) {
  Harness h;
  // Larger steps reach the second health check in fewer clock readings.
  h.step = 0.25;
  std::string message = "configured feed changed;\r\nrestart";
  // The first part has 33 characters, so the whole message has 633 and must be cut to 500.
  message += std::string(600, 'x');
  h.health = [&]() -> std::optional<std::string> {
    // The current check is already in the list, so the first one sees size 1 and passes, and the
    // second returns the message.
    if (h.health_checks.size() < 2) return std::nullopt;
    return message;
  };
  const WatchSummary summary = h.run(100.0);
  ASSERT_EQ(summary.health_issues.size(), 1u);
  EXPECT_EQ(summary.health_issues[0].code, "watch_trust_state_changed");
  const std::string& cut = summary.health_issues[0].message;
  EXPECT_EQ(cut.size(), 500u);
  // CR and LF each become one space, so the length is kept: 24 characters up to the semicolon, 2
  // spaces, 7 for "restart" and the first x make 34.
  EXPECT_EQ(cut.substr(0, 34), "configured feed changed;  restart" + std::string("x"));
  EXPECT_EQ(h.of("health_issue")[0].find("message")->as_string(), cut);
  EXPECT_EQ(summary.outcome(), "incomplete");
}

TEST(WatchLoop, DeadlinesCountFromTheStartOfTheRun) {
  Harness h;
  h.settings.reconcile_seconds = 3.0;
  h.settings.heartbeat_seconds = 2.0;
  const double start = h.now;
  // The baseline takes 2.5 fake seconds: the deadlines are not pushed back by it.
  h.scan_result = [&](const std::vector<std::string>&) {
    // True for the baseline alone, as its own entry is already in scans. Adding to the clock
    // imitates a slow scan.
    if (h.scans.size() == 1) h.now += 2.5;
    return ScanResult{};
  };
  h.run(7.0);
  ASSERT_GE(h.scans.size(), 3u);
  // With a baseline ending at about 2.5, a deadline counted from its end would give at least 5.5.
  // The window from 3.0 to 3.3 leaves room for a few clock readings but not for that.
  const double first_periodic = h.scans[1].first - start;
  EXPECT_GE(first_periodic, 3.0);
  EXPECT_LT(first_periodic, 3.3);
  const auto heartbeats = h.of("health_heartbeat");
  ASSERT_GE(heartbeats.size(), 2u);
  ASSERT_FALSE(h.health_checks.empty());
  // Health checks run every min(5, reconcile) seconds.
  EXPECT_GE(h.health_checks[0] - start, 3.0);
  EXPECT_LT(h.health_checks[0] - start, 3.3);
  for (std::size_t i = 1; i < h.health_checks.size(); ++i)
    EXPECT_GE(h.health_checks[i] - h.health_checks[i - 1], 3.0);
  EXPECT_EQ(texts(*h.of("scan_completed")[1].find("triggers")),
            std::vector<std::string>{"periodic_reconciliation"});
  // Every record keeps the sequence without gaps.
  for (std::size_t i = 0; i < h.records.size(); ++i)
    EXPECT_EQ(h.records[i].find("sequence")->as_int(), int64_t(i + 1));
}

// The counters are read from a record written during the run, which shows that heartbeats report
// the current state and not just the final totals.
TEST(WatchLoop, HeartbeatCarriesLiveCounters) {
  Harness h;
  h.settings.heartbeat_seconds = 1.0;
  const std::string file = join_path(h.root, "a.txt");
  write_file(file, "a");
  h.at(0.2, [&] {
    emit_event(*h.native, FileSystemEvent::Kind::Modified, file);
    emit_event(*h.native, FileSystemEvent::Kind::Modified, file);
    // Events below the state directory are excluded even though that directory was not created
    // here, and they do not count as received: hence 2 received and 1 excluded.
    emit_event(*h.native, FileSystemEvent::Kind::Created, join_path(h.state, "x"));
  });
  h.run(1.5);
  const auto heartbeats = h.of("health_heartbeat");
  ASSERT_FALSE(heartbeats.empty());
  const json::Value& hb = heartbeats[0];
  EXPECT_EQ(hb.find("stats")->find("events_received")->as_int(), 2);
  EXPECT_EQ(hb.find("stats")->find("events_excluded")->as_int(), 1);
  EXPECT_EQ(hb.find("backend_active")->as_string(), "native");
  EXPECT_FALSE(hb.find("operational_incomplete")->as_bool());
  EXPECT_EQ(*hb.find("policy"), watch_policy(false));
}

TEST(WatchLoop, ChangedFileIsScannedOnceAfterTheQuietPeriod) {
  Harness h;
  const std::string file = join_path(h.root, "doc.txt");
  h.at(0.2, [&] {
    // The file has to exist by the time its quiet period ends, or the event would be superseded
    // instead of scanned.
    write_file(file, "x");
    emit_event(*h.native, FileSystemEvent::Kind::Created, file);
    emit_event(*h.native, FileSystemEvent::Kind::Modified, file);
    emit_event(*h.native, FileSystemEvent::Kind::ClosedAfterWrite, file);
  });
  double last_event_at = 0;
  h.at(0.4, [&] {
    // Takes the actual clock reading, which may lie slightly past the requested 0.4, so the quiet
    // period is measured from the real emission time.
    last_event_at = h.now;
    emit_event(*h.native, FileSystemEvent::Kind::Modified, file);
  });
  const WatchSummary summary = h.run(3.0);
  ASSERT_EQ(h.scans.size(), 2u);
  EXPECT_EQ(h.scans[1].second, std::vector<std::string>{file});
  // The event at 0.4 restarts the wait begun at 0.2: the scan comes no sooner than about 0.9, not
  // at 0.7.
  EXPECT_GE(h.scans[1].first, last_event_at + 0.5);
  const auto completed = h.of("scan_completed");
  // Triggers are distinct and in alphabetical order, not in order of arrival; "modified" arrived
  // twice and is listed once.
  EXPECT_EQ(texts(*completed[1].find("triggers")),
            (std::vector<std::string>{"closed_after_write", "created", "modified"}));
  EXPECT_EQ(summary.stats.events_received, 4u);
  // Four events on one path lead to one scan, so the other three count as debounced. The second
  // batch is that scan, the first the baseline.
  EXPECT_EQ(summary.stats.events_debounced, 3u);
  EXPECT_EQ(summary.stats.scan_batches, 2u);
}

TEST(WatchLoop, PathFatesBeforeTheScan) {
  // Vanished, outside every root, inside the state directory, unreadable: none is scanned.
  Harness h;
  platform::make_directory(h.state, 0755);
  const std::string gone = join_path(h.root, "gone.txt");
  const std::string outside = h.tmp / "elsewhere.txt";
  // 300 characters exceed the 255-byte name limit of common Linux file systems, so examining the
  // path fails with ENAMETOOLONG rather than "no such file".
  const std::string unreadable = join_path(h.root, std::string(300, 'n'));
  h.at(0.2, [&] {
    emit_event(*h.native, FileSystemEvent::Kind::Created, gone);
    emit_event(*h.native, FileSystemEvent::Kind::Moved, outside);
    emit_event(*h.native, FileSystemEvent::Kind::Created, join_path(h.state, "evidence.ndjson"));
    // A deletion leaves nothing to scan and is not reported as superseded either; the count of
    // superseded records below would be one higher if it were.
    emit_event(*h.native, FileSystemEvent::Kind::Deleted, join_path(h.root, "deleted.txt"));
  });
  // Sent after the first group's quiet period ends at about 0.7, so the record for gone.txt comes
  // first even where this path counts as vanished too.
  h.at(1.0, [&] { emit_event(*h.native, FileSystemEvent::Kind::Modified, unreadable); });
  // Windows has no "too long" for a name: it says there is no such file, so there the name is
  // one more vanished path and nothing is unreadable.
  int err = 0;
  // Asks the platform itself which of the two behaviours applies, and the expectations below
  // follow the answer.
  const bool unreadable_here = !platform::try_lstat(unreadable, &err) && err == ENAMETOOLONG;
  const WatchSummary summary = h.run(3.0);
  EXPECT_EQ(h.scans.size(), 1u);
  const auto superseded = h.of("event_superseded");
  ASSERT_EQ(superseded.size(), unreadable_here ? 1u : 2u);
  EXPECT_EQ(superseded[0].find("path")->as_string(), gone);
  EXPECT_EQ(texts(*superseded[0].find("triggers")), std::vector<std::string>{"created"});
  EXPECT_EQ(superseded[0].find("reason")->as_string(), "path_vanished_before_scan");
  EXPECT_EQ(summary.stats.events_superseded, superseded.size());
  EXPECT_EQ(summary.stats.events_outside_scope, 1u);
  EXPECT_EQ(summary.stats.events_excluded, 1u);
  // Five events go in and three count as received; the one in the state directory is not among
  // them.
  EXPECT_EQ(summary.stats.events_received, 3u);
  if (!unreadable_here) {
    EXPECT_TRUE(summary.health_issues.empty());
    return;
  }
  ASSERT_EQ(summary.health_issues.size(), 1u);
  EXPECT_EQ(summary.health_issues[0].code, "watch_path_unreadable");
  EXPECT_EQ(summary.health_issues[0].message.rfind(
                "cannot inspect " + unreadable + ": File name too long", 0),
            0u)
      << summary.health_issues[0].message;
  // An unreadable path does not stop the run; it makes it incomplete.
  EXPECT_EQ(summary.outcome(), "incomplete");
  EXPECT_FALSE(summary.interrupted);
}

// The file is never created, as with a temporary file that is gone before its quiet period ends.
// That is normal activity, so it is counted but does not make the run incomplete.
TEST(WatchLoop, SupersededEventAloneLeavesTheOutcomeClean) {
  Harness h;
  h.at(0.2, [&] {
    emit_event(*h.native, FileSystemEvent::Kind::Created, join_path(h.root, "tmp.part"));
  });
  const WatchSummary summary = h.run(2.0);
  EXPECT_EQ(summary.stats.events_superseded, 1u);
  EXPECT_EQ(summary.outcome(), "no_configured_rule_matches");
}

TEST(WatchLoop, CrossFilesystemPathsAreSkippedUnlessAllowed) {
  // Linux's /proc (which Wine shows on Windows under Z:\ as well).
  if (host_path_style() == PathStyle::Windows) GTEST_SKIP() << "no /proc file system";
  platform::FileStatus root_st = platform::lstat("/"), proc_st;
  try {
    proc_st = platform::lstat("/proc/self/status");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no /proc";
  }
  // The test needs two different devices; if both paths were on one, there would be no boundary to
  // cross.
  if (root_st.device == proc_st.device) GTEST_SKIP() << "/proc on the root device";
  for (bool cross : {false, true}) {
    Harness h;
    // Watching the whole file system is cheap here, because the fake scan just records its paths
    // and reads no files.
    h.settings.roots = {"/"};
    h.settings.cross_filesystems = cross;
    h.at(0.2, [&] { emit_event(*h.native, FileSystemEvent::Kind::Modified, "/proc/self/status"); });
    const WatchSummary summary = h.run(2.0);
    if (cross) {
      EXPECT_EQ(h.scans.size(), 2u);
      EXPECT_TRUE(summary.health_issues.empty());
    } else {
      // The baseline is the sole scan: the event's path is dropped before scanning, and the health
      // issue keeps that from going unnoticed.
      EXPECT_EQ(h.scans.size(), 1u);
      EXPECT_EQ(summary.stats.events_cross_filesystem, 1u);
      ASSERT_EQ(summary.health_issues.size(), 1u);
      EXPECT_EQ(summary.health_issues[0].code, "watch_cross_filesystem_skipped");
      EXPECT_EQ(summary.health_issues[0].message,
                "event crossed the configured filesystem boundary: /proc/self/status");
      EXPECT_EQ(summary.outcome(), "incomplete");
    }
  }
}

// Skipped links and oversized files mean that something observed was not inspected, so a result
// without matches can't stand. The filesystem and exclusion counters are set as well, to show that
// they stay out of the message.
TEST(WatchLoop, CoverageGapRaisesScopeIssueBeforeTheBatch) {
  Harness h;
  h.scan_result = [](const std::vector<std::string>&) {
    ScanResult r;
    r.stats.skipped_symlinks = 1;
    r.stats.skipped_too_large = 2;
    r.stats.skipped_filesystems = 4;  // a boundary is no coverage gap
    r.stats.skipped_excluded = 1;
    return r;
  };
  const WatchSummary summary = h.run(0.5);
  // The issue comes before the batch it concerns, so a reader knows of the gap before seeing the
  // scan result.
  ASSERT_EQ(h.events(), (std::vector<std::string>{"session_started", "health_issue",
                                                  "scan_completed", "session_completed"}));
  EXPECT_EQ(h.records[1].find("code")->as_string(), "scan_scope_incomplete");
  EXPECT_EQ(h.records[1].find("message")->as_string(),
            "one or more observed paths were not inspected: symlinks_or_reparse_points=1, "
            "files_above_size_limit=2");
  EXPECT_EQ(h.records[2].find("outcome")->as_string(), "incomplete");
  EXPECT_EQ(summary.outcome(), "incomplete");
  // One issue covers the whole batch, although two kinds and three paths were skipped.
  EXPECT_EQ(summary.stats.issues, 1u);
}

TEST(WatchLoop, ScopeIssueNamesSpecialFilesAndBoundariesAreNoGap) {
  Harness h;
  h.scan_result = [](const std::vector<std::string>&) {
    ScanResult r;
    r.stats.skipped_special = 3;
    return r;
  };
  // at(0) throws if no issue was raised, so the test fails instead of reading an empty vector.
  EXPECT_EQ(h.run(0.5).health_issues.at(0).message,
            "one or more observed paths were not inspected: special_files=3");
  Harness clean;
  clean.scan_result = [](const std::vector<std::string>&) {
    ScanResult r;
    r.stats.skipped_filesystems = 1;
    r.stats.skipped_excluded = 1;
    return r;
  };
  // Skips that follow from the configuration are intended, so they leave the outcome as it is.
  EXPECT_EQ(clean.run(0.5).outcome(), "no_configured_rule_matches");
}

TEST(WatchLoop, EventQueueOverflowStopsTheRunAndCountsEveryLoss) {
  Harness h;
  h.settings.event_queue_size = 16;
  // All 20 events arrive within one clock reading, so the loop can't empty the queue in between:
  // 16 fit and 4 are lost.
  h.at(0.2, [&] {
    for (int i = 0; i < 20; ++i)
      emit_event(*h.native, FileSystemEvent::Kind::Modified,
                 join_path(h.root, "f") + std::to_string(i));
  });
  // Losses after the stop (the observer still delivers until it is stopped) are counted too.
  h.record_hook = [&](const json::Value& r) {
    // Emits from inside the overflow report itself, while the observer is still running. The test
    // for alive keeps the hook silent for issues recorded after the observer was stopped.
    if (r.find("event")->as_string() == "health_issue" && h.native->alive)
      for (int i = 0; i < 30; ++i)
        emit_event(*h.native, FileSystemEvent::Kind::Modified, join_path(h.root, "late"));
  };
  const WatchSummary summary = h.run(100.0);
  ASSERT_EQ(summary.health_issues.size(), 1u);
  // The message was built before the hook ran, so it says 4 although the final total is higher.
  EXPECT_EQ(summary.health_issues[0].code, "watch_event_queue_overflow");
  EXPECT_EQ(summary.health_issues[0].message,
            "lost 4 queued filesystem event(s); coverage is unknown");
  // 4 from the first burst plus all 30 late ones, because the queue is still full when they
  // arrive.
  EXPECT_EQ(summary.stats.events_dropped, 34u);
  // 20 + 30: a lost event still counts as received, so received minus dropped gives the 16 that
  // were queued.
  EXPECT_EQ(summary.stats.events_received, 50u);
  EXPECT_EQ(summary.outcome(), "incomplete");
}

TEST(WatchLoop, LossesAfterTheLastTurnStillMakeTheRunIncomplete) {
  Harness h;
  h.settings.event_queue_size = 16;
  // The duration ends in the turn after the burst, before the overflow test.
  auto watcher = h.watcher();
  // Scheduled after the watcher is built, so the 0.9 seconds don't include clock readings a
  // constructor might make. The burst has to land just before the duration of 1.0 ends.
  h.at(0.9, [&] {
    for (int i = 0; i < 18; ++i)
      emit_event(*h.native, FileSystemEvent::Kind::Modified,
                 join_path(h.root, "f") + std::to_string(i));
  });
  const WatchSummary summary = watcher->run(1.0);
  // 18 events into a queue of 16 lose 2. The shutdown has to look at the loss counter once more,
  // or this run would end as if nothing had been missed.
  EXPECT_EQ(summary.stats.events_dropped, 2u);
  ASSERT_EQ(summary.health_issues.size(), 1u);
  EXPECT_EQ(summary.health_issues[0].code, "watch_event_queue_overflow");
  EXPECT_EQ(summary.outcome(), "incomplete");
}

// Makes a finding with the fields that the quarantine results refer to; the hash has 64
// characters, like a real SHA-256 in hex.
FileFinding finding(const std::string& path) {
  FileFinding f;
  f.path = path;
  f.sha256 = std::string(64, 'a');
  f.severity = Severity::High;
  return f;
}

// Five findings take five different ways through quarantine. One failure must not keep the later
// findings from being handled, and the batch goes on saying that rules matched while the run as a
// whole becomes incomplete.
TEST(WatchLoop, QuarantineResultsKeepTheBatchOutcome) {
  Harness h;
  h.settings.quarantine = true;
  h.scan_result = [&](const std::vector<std::string>&) {
    ScanResult r;
    r.findings = {finding(join_path(h.root, "ok")), finding(join_path(h.root, "partial")),
                  finding(join_path(h.root, "refused")), finding(join_path(h.root, "full")),
                  finding(join_path(h.root, "unrecorded"))};
    r.stats.findings = 5;
    return r;
  };
  h.quarantine = [&](const FileFinding& f, const std::string& state_dir) -> json::Value {
    EXPECT_EQ(state_dir, h.state);
    // The file name selects the behaviour. What is thrown decides the state in the result: partial
    // gives copy_only, a refusal or system error gives failed, and an unrecorded move keeps the
    // entry it carries.
    if (f.path.ends_with("partial"))
      throw QuarantinePartialError("file stayed in place", "entry-2");
    if (f.path.ends_with("refused")) throw QuarantineError("refused");
    // A system error fails this finding alone, in the system's words.
    if (f.path.ends_with("full")) throw OsError(ENOSPC, "/state/x");
    if (f.path.ends_with("unrecorded"))
      throw vault::QuarantineUnrecordedError("moved, not recorded",
                                             json::Value{{"id", "entry-3"},
                                                         {"state", "copy_ready"},
                                                         {"original_path", f.path},
                                                         {"sha256", f.sha256}});
    // The "extra" field must not reach the record; the expected first result has just the four
    // known fields.
    return json::Value{{"id", "entry-1"},
                       {"state", "quarantined"},
                       {"original_path", f.path},
                       {"sha256", f.sha256},
                       {"extra", 1}};
  };
  const WatchSummary summary = h.run(0.5);
  const auto batch = h.of("scan_completed").at(0);
  EXPECT_EQ(batch.find("outcome")->as_string(), "configured_rule_matches_detected");
  const json::Array& results = batch.find("quarantine")->as_array();
  // Results keep the order of the findings, so they can be matched by index; the ASSERT protects
  // the accesses below.
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0], (json::Value{{"id", "entry-1"},
                                     {"state", "quarantined"},
                                     {"original_path", join_path(h.root, "ok")},
                                     {"sha256", std::string(64, 'a')}}));
  EXPECT_EQ(
      results[1],
      (json::Value{{"id", "entry-2"}, {"state", "copy_only"}, {"error", "file stayed in place"}}));
  // A failed item has a null id and gives its location as "path", not "original_path", because no
  // vault entry exists for it.
  EXPECT_EQ(results[2], (json::Value{{"id", nullptr},
                                     {"state", "failed"},
                                     {"path", join_path(h.root, "refused")},
                                     {"error", "refused"}}));
  EXPECT_EQ(results[3], (json::Value{{"id", nullptr},
                                     {"state", "failed"},
                                     {"path", join_path(h.root, "full")},
                                     {"error", "/state/x: No space left on device"}}));
  // The file was moved although recording it failed, so the entry is kept in full and the error is
  // added to it.
  EXPECT_EQ(results[4], (json::Value{{"id", "entry-3"},
                                     {"state", "copy_ready"},
                                     {"original_path", join_path(h.root, "unrecorded")},
                                     {"sha256", std::string(64, 'a')},
                                     {"error", "moved, not recorded"}}));
  // The unrecorded move counts as completed along with the plain success, giving 2. Together with
  // 1 partial and 2 failed this accounts for all 5 findings.
  EXPECT_EQ(summary.stats.quarantine_completed, 2u);
  EXPECT_EQ(summary.stats.quarantine_partial, 1u);
  EXPECT_EQ(summary.stats.quarantine_failed, 2u);
  // The partial, the two failed and the unrecorded result each add an issue: 1 + 2 + 1 = 4. None
  // of them is a health issue, and the run is still incomplete.
  EXPECT_EQ(summary.stats.issues, 4u);
  EXPECT_EQ(summary.stats.findings, 5u);
  EXPECT_TRUE(summary.health_issues.empty());
  EXPECT_EQ(summary.outcome(), "incomplete");
}

// Counterpart to the test above: when the one quarantine succeeds, the run reports the match and
// is not incomplete.
TEST(WatchLoop, CompletedQuarantineKeepsTheMatchOutcome) {
  Harness h;
  h.settings.quarantine = true;
  h.scan_result = [&](const std::vector<std::string>&) {
    ScanResult r;
    r.findings = {finding(join_path(h.root, "eicar"))};
    return r;
  };
  h.quarantine = [](const FileFinding& f, const std::string&) {
    return json::Value{
        {"id", "e"}, {"state", "quarantined"}, {"original_path", f.path}, {"sha256", f.sha256}};
  };
  EXPECT_EQ(h.run(0.5).outcome(), "configured_rule_matches_detected");
  EXPECT_EQ(h.of("session_started")[0].find("policy")->find("quarantine_requested")->as_bool(),
            true);
}

// Errors the loop does not turn into results must reach the caller, but the observer has to be
// stopped first. No closing record may claim that the session completed.
TEST(WatchLoop, FailuresPassOutAfterTheObserverIsStopped) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> arrange;
  };
  const Case cases[] = {
      {"record callback",
       [](Harness& h) {
         h.record_hook = [](const json::Value& r) {
           if (r.find("event")->as_string() == "scan_completed")
             throw WatchError("cannot append watch event log: x");
         };
       }},
      {"scanner",
       [](Harness& h) {
         h.scan_result = [](const std::vector<std::string>&) -> ScanResult {
           throw std::runtime_error("boom");
         };
       }},
      {"unmapped quarantine failure",
       [](Harness& h) {
         h.settings.quarantine = true;
         h.scan_result = [&h](const std::vector<std::string>&) {
           ScanResult r;
           r.findings = {finding(join_path(h.root, "x"))};
           return r;
         };
         // Unlike the quarantine and system errors in the earlier test, running out of memory is
         // not turned into a failed result for the one finding.
         h.quarantine = [](const FileFinding&, const std::string&) -> json::Value {
           throw std::bad_alloc();
         };
       }},
      {"health check",
       [](Harness& h) {
         // Health checks run at the smaller of 5 seconds and this value, so the first one comes at
         // about 0.2, well within the run of 5.0.
         h.settings.reconcile_seconds = 0.2;
         h.health = []() -> std::optional<std::string> {
           throw std::runtime_error("feed read failed");
         };
       }},
  };
  for (const Case& c : cases) {
    Harness h;
    c.arrange(h);
    EXPECT_ANY_THROW(h.run(5.0)) << c.name;
    EXPECT_EQ(h.native->stops, 1) << c.name;
    for (const std::string& e : h.events()) EXPECT_NE(e, "session_completed") << c.name;
  }
}

TEST(WatchLoop, InterruptDuringTheBaselineEndsTheRunAsInterrupted) {
  Harness h;
  h.scan_result = [](const std::vector<std::string>&) -> ScanResult { throw Interrupted(); };
  // No duration means no time limit, so the interrupt is what ends this run.
  const WatchSummary summary = h.run(std::nullopt);
  // An interrupted baseline yields no scan_completed record, but the session is still closed in an
  // orderly way.
  EXPECT_EQ(h.events(), (std::vector<std::string>{"session_started", "session_completed"}));
  EXPECT_TRUE(summary.interrupted);
  EXPECT_EQ(summary.outcome(), "interrupted");
  EXPECT_EQ(h.records.back().find("summary")->find("interrupted")->as_bool(), true);
  EXPECT_EQ(h.native->joins, (std::vector<std::optional<double>>{10.0}));
}

TEST(WatchLoop, CtrlCDuringTheLoopEndsTheRunAsInterruptedEvenWithFindings) {
  if (!testing::interrupts_by_signal()) GTEST_SKIP() << testing::NO_SIGNALS;
  platform::install_interrupt_handlers();
  // The interrupt state belongs to the process. Clearing it before the run drops a leftover
  // request, and clearing it afterwards keeps this one from ending a later test.
  platform::clear_interrupt();
  Harness h;
  h.scan_result = [&](const std::vector<std::string>&) {
    ScanResult r;
    r.findings = {finding(join_path(h.root, "x"))};
    // An issue in a scan makes the run operationally incomplete, and the findings alone would give
    // a match. "interrupted" has to win over both.
    r.issues = {ScanIssue{h.root, "permission_denied", "no"}};
    return r;
  };
  h.at(1.0, [] { testing::raise_interrupt(); });
  const WatchSummary summary = h.run(std::nullopt);
  platform::clear_interrupt();
  EXPECT_TRUE(summary.interrupted);
  EXPECT_TRUE(summary.operational_incomplete);
  EXPECT_EQ(summary.outcome(), "interrupted");
  EXPECT_EQ(h.events().back(), "session_completed");
}

// An interrupt this early is not turned into an outcome: it leaves run() as an exception and there
// is no summary. The observer is running by then and still has to be stopped.
TEST(WatchLoop, InterruptBeforeTheGuardedPartPassesOut) {
  if (!testing::interrupts_by_signal()) GTEST_SKIP() << testing::NO_SIGNALS;
  platform::install_interrupt_handlers();
  platform::clear_interrupt();
  Harness h;
  h.record_hook = [](const json::Value& r) {
    // The hook runs on the very first record, before the baseline scan.
    if (r.find("event")->as_string() == "session_started") testing::raise_interrupt();
  };
  EXPECT_THROW(h.run(5.0), Interrupted);
  platform::clear_interrupt();
  EXPECT_EQ(h.native->stops, 1);
  EXPECT_EQ(h.events(), std::vector<std::string>{"session_started"});
}

TEST(WatchLoop, DirectoryScanCoversWhatChangedBelowItBefore) {
  // mkdir d && cp x d/m.txt: one scan of d reads m.txt, so m.txt is not scanned again
  // (nor its findings counted twice), whether it falls due in the same turn or later. A
  // change that comes while d is being scanned is scanned again.
  struct Case {
    std::string name;
    double file_event_at;  // seconds after the directory's event
    bool change_during_scan;
    std::vector<std::string> scanned;  // after the baseline, relative to the root
    uint64_t debounced;
  };
  // In each case the debounced count is the number of events minus the number of scans after the
  // baseline: 3 - 1 = 2, 2 - 1 = 1 and 4 - 2 = 2.
  const Case cases[] = {
      {"due in the same turn", 0.0, false, {"d"}, 2},
      {"due later", 0.3, false, {"d"}, 1},
      {"changed during the directory scan", 0.0, true, {"d", "d/m.txt"}, 2},
  };
  for (const Case& c : cases) {
    Harness h;
    const std::string dir = join_path(h.root, "d"), file = join_path(dir, "m.txt");
    h.at(0.2, [&] {
      platform::make_directory(dir, 0755);
      write_file(file, "x");
      emit_event(*h.native, FileSystemEvent::Kind::Created, dir, true);
      if (c.file_event_at == 0.0) emit_event(*h.native, FileSystemEvent::Kind::Created, file);
    });
    // Registered after the action above, so at offset 0.0 it runs second in the same clock
    // reading, when the file already exists. At 0.3 the file falls due at about 1.0, after the
    // directory's scan at about 0.7.
    h.at(0.2 + c.file_event_at,
         [&] { emit_event(*h.native, FileSystemEvent::Kind::Modified, file); });
    h.scan_result = [&](const std::vector<std::string>& paths) {
      // Fires during the scan of the directory, not during the baseline or the file's own scan.
      // The directory scan may have read the file before this change, so it can't stand in for it.
      if (c.change_during_scan && paths == std::vector<std::string>{dir})
        emit_event(*h.native, FileSystemEvent::Kind::ClosedAfterWrite, file);
      return ScanResult{};
    };
    const WatchSummary summary = h.run(3.0);
    std::vector<std::string> scanned, expected;
    // Starts at 1 to leave out the baseline.
    for (std::size_t i = 1; i < h.scans.size(); ++i)
      for (const std::string& path : h.scans[i].second) scanned.push_back(path);
    for (const std::string& name : c.scanned) expected.push_back(join_path(h.root, name));
    EXPECT_EQ(scanned, expected) << c.name;
    EXPECT_EQ(summary.stats.events_debounced, c.debounced) << c.name;
  }
}

TEST(WatchLoop, StateDirectoryUnderAnotherSpellingProducesNoScans) {
  if (!testing::symlinks_supported()) GTEST_SKIP() << testing::NO_SYMLINKS;
  // Reached through a link the watch resolves at the start, or moved into the root later and
  // known only by its device and inode.
  for (const bool moved_in : {false, true}) {
    Harness h;
    const std::string inside = join_path(h.root, "state");
    if (moved_in) {
      platform::make_directory(h.state, 0755);
    } else {
      platform::make_directory(inside, 0755);
      testing::make_symlink(inside, h.state);
    }
    h.at(0.2, [&] {
      // A rename keeps device and inode, so the directory can still be recognised although its
      // configured path no longer exists.
      if (moved_in) platform::rename_path(h.state, inside);
      write_file(join_path(inside, "health.json"), "{}");
      emit_event(*h.native, FileSystemEvent::Kind::Created, join_path(inside, "health.json"));
      emit_event(*h.native, FileSystemEvent::Kind::Modified, inside);
    });
    const WatchSummary summary = h.run(2.0);
    // Just the baseline. If the watcher's own writes led to scans, each scan could write state
    // again and set off the next one.
    EXPECT_EQ(h.scans.size(), 1u) << moved_in;
    EXPECT_GE(summary.stats.events_excluded, 1u) << moved_in;
    EXPECT_EQ(summary.outcome(), "no_configured_rule_matches") << moved_in;
  }
}

TEST(WatchLoop, EventsForExcludedPathsAreIgnored) {
  Harness h;
  std::vector<std::pair<std::string, bool>> asked;
  std::mutex asked_mutex;
  h.excluded = [&](std::string_view relative, bool is_directory) {
    std::lock_guard<std::mutex> lock(asked_mutex);
    asked.emplace_back(std::string(relative), is_directory);
    // "build" is excluded as a directory name right under the root, while the .log rule applies to
    // files and directories at any depth.
    return (relative == "build" && is_directory) || relative.ends_with(".log");
  };
  for (const char* dir : {"build", "src", "src/build"})
    platform::make_directory(join_path(h.root, dir), 0755);
  for (const char* file : {"build/x.o", "app.log", "src/build/y.o", "src/main.c"})
    write_file(join_path(h.root, file), "x");
  h.at(0.2, [&] {
    for (const char* file : {"build/x.o", "app.log", "src/build/y.o", "src/main.c"})
      emit_event(*h.native, FileSystemEvent::Kind::ClosedAfterWrite, join_path(h.root, file));
  });
  const WatchSummary summary = h.run(2.0);
  std::vector<std::string> scanned;
  // Each scan after the baseline carried one path here, so its first entry stands for the whole
  // scan.
  for (std::size_t i = 1; i < h.scans.size(); ++i) scanned.push_back(h.scans[i].second.at(0));
  // Patterns are anchored at the root: src/build is not build.
  EXPECT_EQ(scanned, (std::vector<std::string>{join_path(h.root, "src/build/y.o"),
                                               join_path(h.root, "src/main.c")}));
  // build/x.o matches no pattern itself and is excluded because its parent directory is; app.log
  // is excluded by its own name.
  EXPECT_EQ(summary.stats.events_excluded, 2u);
  EXPECT_EQ(summary.stats.events_received, 2u);
  // Each directory on the way is asked about as a directory, the path itself with its flag.
  const std::pair<std::string, bool> src_build{"src/build", true}, y{"src/build/y.o", false};
  EXPECT_NE(std::find(asked.begin(), asked.end(), src_build), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), y), asked.end());
}

// The harness sets no exclusion test here, so the exclusion can come just from the scanner given
// to the watcher. This covers the constructor that takes a real scanner.
TEST(WatchLoop, AWatchOnAScannerIgnoresEventsItsPatternsExclude) {
  Harness h;
  platform::make_directory(join_path(h.root, "build"), 0755);
  write_file(join_path(h.root, "build/x.o"), "x");
  write_file(join_path(h.root, "main.c"), "x");
  scan::ScannerConfig config;
  config.worker_threads = 1;
  config.exclusions = scan::ExclusionSet::compile({"build/"});
  // Declared before the watcher is built, so it outlives the run that uses it.
  const scan::Scanner scanner(scan::builtin_rules(), config);
  h.at(0.2, [&] {
    emit_event(*h.native, FileSystemEvent::Kind::ClosedAfterWrite, join_path(h.root, "build/x.o"));
    emit_event(*h.native, FileSystemEvent::Kind::ClosedAfterWrite, join_path(h.root, "main.c"));
  });
  const WatchSummary summary =
      ForegroundProtectionWatcher(scanner, WatchConfig(h.settings), h.options()).run(2.0);
  EXPECT_EQ(summary.stats.events_excluded, 1u);
  EXPECT_EQ(summary.stats.events_received, 1u);
  const auto batches = h.of("scan_completed");
  ASSERT_EQ(batches.size(), 2u);
  // The baseline walks the real root and must skip build/x.o as well, so events and full scans
  // follow the same patterns.
  EXPECT_EQ(batches[0].find("scan")->find("stats")->find("files_hashed")->as_int(), 1);  // main.c
  EXPECT_EQ(texts(*batches[1].find("scan")->find("roots")),
            std::vector<std::string>{join_path(h.root, "main.c")});
}

TEST(WatchLoop, PassCallbackBracketsOnlyTheInitialAndReconcilePasses) {
  Harness h;
  h.settings.reconcile_seconds = 1.0;
  const std::string file = join_path(h.root, "doc.txt");
  write_file(file, "x");
  std::vector<std::pair<bool, std::size_t>> calls;  // (running, records emitted so far)
  // The record count shows where each call falls in the stream. The first pair sees 1,
  // session_started; the second sees 3, after the baseline's record and that of the changed file.
  h.on_pass = [&](bool running) { calls.emplace_back(running, h.records.size()); };
  // Due at about 0.7, before the reconciliation at 1.0. This scan makes no call, so calls has four
  // entries for three scans.
  h.at(0.2, [&] { emit_event(*h.native, FileSystemEvent::Kind::Modified, file); });
  h.run(1.5);
  ASSERT_EQ(h.of("scan_completed").size(), 3u);  // baseline, the file, one reconciliation
  // Both ends before the pass's own records: the display is gone before anything is printed.
  EXPECT_EQ(calls, (std::vector<std::pair<bool, std::size_t>>{
                       {true, 1}, {false, 1}, {true, 3}, {false, 3}}));

  Harness cut;
  std::vector<bool> cut_calls;
  cut.on_pass = [&](bool running) { cut_calls.push_back(running); };
  cut.scan_result = [](const std::vector<std::string>&) -> ScanResult { throw Interrupted(); };
  EXPECT_TRUE(cut.run(std::nullopt).interrupted);
  // The closing call comes even when the scan throws, so a display that was switched on is
  // switched off again.
  EXPECT_EQ(cut_calls, (std::vector<bool>{true, false}));
}

// Building a watcher checks and resolves the roots but starts no observer, so a bad path is
// reported before anything needs stopping.
TEST(WatchLoop, ConstructionNormalisesRootsAndStartsNothing) {
  Harness h;
  h.settings.roots = {h.root + "/missing"};
  EXPECT_THROW(h.watcher(), WatchError);
  // Both spellings name the same directory and become one root; kept apart, each change below it
  // could be handled twice.
  h.settings.roots = {h.root + "/.", h.root};
  auto watcher = h.watcher();
  EXPECT_EQ(watcher->roots().size(), 1u);
  EXPECT_EQ(watcher->backend_active(), std::nullopt);
  EXPECT_EQ(h.native->factory_timeouts.size(), 0u);
}

}  // namespace
}  // namespace pellor_tessel::watch
