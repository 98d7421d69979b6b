// Event intake: exclusion, bounded queue with overflow, trailing-edge debounce and order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/watch/event_queue.hpp"

namespace pellor_tessel::watch {
namespace {

// The host's absolute form of a POSIX-style test path ("/data/x" is "Z:\\data\\x" on Windows
// when the current drive is Z:).
std::string host(const char* path) {
  return absolute_path(path);
}

// Time that moves only when a test changes now, so waits are exact and need no sleeping. The
// function handed out captures this object by address, so the FakeClock has to outlive the queue
// and stay where it is.
struct FakeClock {
  double now = 100.0;
  Clock clock() {
    return [this] { return now; };
  }
};

TEST(DebouncedPathQueue, StateDirectoryEventsAreOnlyCountedEvenWhenFull) {
  FakeClock c;
  DebouncedPathQueue q({"/state"}, 0.5, 16, c.clock());
  // Fills the intake exactly to its limit of 16. Nothing is ingested, so the next event that
  // counts has to overflow.
  for (int i = 0; i < 16; ++i) q.submit("/data/f" + std::to_string(i), "modified", false);
  q.submit("/state", "created", true);
  q.submit("/state/status/health.json", "modified", false);
  q.submit("/stateful/x", "modified", false);  // not within /state
  EXPECT_EQ(q.events_excluded(), 2u);
  // 16 data events and /stateful/x make 17 received, of which the last finds no room. The two
  // state directory events raise neither this number nor the dropped count.
  EXPECT_EQ(q.events_received(), 17u);
  EXPECT_EQ(q.events_dropped(), 1u);
}

TEST(DebouncedPathQueue, SeventeenthEventOverflowsAndClearTakesTheCount) {
  FakeClock c;
  DebouncedPathQueue q({"/state"}, 0.5, 16, c.clock());
  for (int i = 0; i < 17; ++i) q.submit("/data/f" + std::to_string(i), "created", false);
  // A dropped event still counts as received: 17 arrived, 16 were kept, 1 was lost.
  EXPECT_EQ(q.events_received(), 17u);
  EXPECT_EQ(q.events_dropped(), 1u);
  EXPECT_TRUE(q.overflowed());
  // Returns the number lost and sets it back to zero in one call, so the caller has to keep the
  // result; asking again gives 0.
  EXPECT_EQ(q.clear_overflow(), 1u);
  EXPECT_EQ(q.events_dropped(), 0u);
  EXPECT_FALSE(q.overflowed());
  // After an ingest there is room again.
  q.ingest();
  q.submit("/data/again", "created", false);
  EXPECT_FALSE(q.overflowed());
}

TEST(DebouncedPathQueue, EventsFoldPerPathAndReleaseAfterTheLastQuietPeriod) {
  FakeClock c;
  DebouncedPathQueue q({"/state"}, 0.5, 64, c.clock());
  // Timeline: created at 100.0, three more events at 100.3, so the release moves from 100.5 to
  // 100.8. The look at 100.79 finds nothing and the one at 100.80 finds the path.
  q.submit("/data/x", "created", false);
  q.ingest();
  c.now += 0.3;
  q.submit("/data/x", "modified", false);
  q.submit("/data/x", "closed_after_write", false);
  q.submit("/data/x", "modified", false);
  q.ingest();
  // Four events on one path: the first opens the pending entry and the other three fold into it.
  EXPECT_EQ(q.events_debounced(), 3u);
  c.now += 0.49;
  EXPECT_TRUE(q.due().empty());  // the later events pushed the release back
  c.now += 0.01;
  const auto due = q.due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].path, host("/data/x"));
  // The event types come out sorted and without repeats; "modified" was sent twice and appears
  // once.
  EXPECT_EQ(std::vector<std::string>(due[0].event_types.begin(), due[0].event_types.end()),
            (std::vector<std::string>{"closed_after_write", "created", "modified"}));
  EXPECT_DOUBLE_EQ(due[0].due_at, 100.8);
  // Handing out a due path also removes it, so a path is released once for each wait.
  EXPECT_EQ(q.pending_count(), 0u);
}

TEST(DebouncedPathQueue, DueEntriesComeOutInKeyOrderAndDueAlwaysDrains) {
  FakeClock c;
  DebouncedPathQueue q({"/state"}, 0.5, 64, c.clock());
  // The third path must be normalised to /data/b before it is sorted. On a case-sensitive host
  // /data/A is a path of its own and sorts before /data/a, because capitals come first in byte
  // order.
  for (const char* p : {"/data/z", "/data/a", "/data/m/../b", "/data/A"})
    q.submit(p, "created", false);
  EXPECT_TRUE(q.due().empty());
  // Windows paths that differ in case only are one path, spelled as it came first.
  const bool folds = host_path_style() == PathStyle::Windows;
  EXPECT_EQ(q.pending_count(), folds ? 3u : 4u);  // drained although nothing was due
  c.now += 0.5;
  std::vector<std::string> order;
  for (const auto& p : q.due()) order.push_back(p.path);
  if (folds)
    EXPECT_EQ(order, (std::vector<std::string>{host("/data/a"), host("/data/b"), host("/data/z")}));
  else
    EXPECT_EQ(order, (std::vector<std::string>{"/data/A", "/data/a", "/data/b", "/data/z"}));
}

TEST(DebouncedPathQueue, PathThatKeepsChangingIsReleasedWithinTheLongestWait) {
  // Changes every 0.4 s never leave a quiet period; the path is still released no later than
  // 5 s (or the debounce interval, if longer) after its first change, and the next change
  // starts a new wait.
  struct Case {
    double debounce, interval, released_after;
  } cases[] = {{0.5, 0.4, 5.0}, {8.0, 0.4, 8.0}, {0.5, 0.1, 5.0}};
  // The limit is the larger of 5 s and the debounce interval: a debounce of 0.5 gives 5, one of 8
  // gives 8. The third row repeats the first with quicker changes.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.debounce);
    FakeClock c;
    DebouncedPathQueue q({"/state"}, k.debounce, 64, c.clock());
    const double first = c.now;
    std::vector<double> releases;
    // Two and a half waits leave room for two releases and not for a third. With changes every 0.4
    // s the first release is seen at about 5.2 s, the second wait starts at 5.6 s and ends near
    // 10.8 s, and the loop stops at 12.5 s.
    while (c.now < first + 2.5 * k.released_after) {
      q.submit("/data/log", "modified", false);
      for (const PendingPath& p : q.due()) {
        EXPECT_EQ(p.path, host("/data/log"));
        // The deadline hangs on the first change, not the latest one; otherwise each new event
        // would push it further and the path would never come out.
        EXPECT_DOUBLE_EQ(p.due_at, p.first_at + k.released_after);
        // The queue is asked once per interval, so a release can be noticed late, but by less than
        // one interval.
        EXPECT_LT(c.now - p.due_at, k.interval);  // released at the first look after it
        releases.push_back(p.first_at);
      }
      c.now += k.interval;
    }
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_DOUBLE_EQ(releases[0], first);
    // The second wait starts with the first change after the release.
    EXPECT_NEAR(releases[1] - releases[0], k.released_after + k.interval, k.interval);
  }
}

// With a 30 s debounce and a clock that stands still, nothing can fall due. When take_all is
// called, /data/b and /data/a are pending and /data/c still sits in the intake, so the call must
// ingest first and then hand over everything in key order.
TEST(DebouncedPathQueue, TakeAllHandsOverWhatIsNotDueYet) {
  FakeClock c;
  DebouncedPathQueue q({"/state"}, 30, 64, c.clock());
  q.submit("/data/b", "modified", false);
  q.ingest();
  q.submit("/data/a", "created", false);  // queued, not yet taken in
  EXPECT_TRUE(q.due().empty());
  q.submit("/data/c", "created", false);
  std::vector<std::string> all;
  for (const PendingPath& p : q.take_all()) all.push_back(p.path);
  EXPECT_EQ(all, (std::vector<std::string>{host("/data/a"), host("/data/b"), host("/data/c")}));
  EXPECT_EQ(q.pending_count(), 0u);
}

TEST(DebouncedPathQueue, KernelLossesCountAsDropped) {
  DebouncedPathQueue q({"/state"}, 0.5, 64);
  // Losses reported from outside go into the same count as events dropped for lack of room, so one
  // clear_overflow call takes both.
  q.note_lost_events(1);
  EXPECT_TRUE(q.overflowed());
  EXPECT_EQ(q.clear_overflow(), 1u);
}

TEST(DebouncedPathQueue, ConcurrentProducersLoseNothingUncounted) {
  // The 4 producers use 300 names each, 1200 paths in all, and send 20000 events through an intake
  // of 1000. Whether any are dropped depends on timing, so the test checks the sum and not the
  // single counts.
  DebouncedPathQueue q({"/state"}, 0.05, 1000);
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      // The producers wait for the flag so that they submit at the same time instead of one after
      // another as the threads start.
      while (!go.load()) {
      }
      for (int i = 0; i < 5000; ++i)
        q.submit("/data/t" + std::to_string(t) + "/" + std::to_string(i % 300), "modified", false);
    });
  }
  go = true;
  uint64_t dropped = 0;
  for (int i = 0; i < 200; ++i) {
    q.ingest();
    // The count is reset by each call, so it has to be added up here; losses cleared but not
    // summed would break the final balance.
    dropped += q.clear_overflow();
  }
  for (auto& p : producers) p.join();
  // Events submitted after the loop's last ingest are still in the intake and must be taken in
  // before the balance is drawn.
  q.ingest();
  dropped += q.clear_overflow();
  EXPECT_EQ(q.events_received(), 20000u);
  // Each received event ends in exactly one place: it opened a pending entry, folded into one, or
  // was dropped. This works because due() is not called, so no entry leaves the queue.
  EXPECT_EQ(q.pending_count() + q.events_debounced() + dropped, 20000u);
}

struct Submission {
  FileSystemEvent::Kind kind;
  bool is_dir;
  const char* expected_trigger;  // nullptr: nothing queued
};

TEST(WatchEventHandler, MapsObserverEventsToTriggers) {
  // Directories matter when they are created or moved, since files may come with them, but a
  // modified directory queues nothing. Deleted and other events are ignored for files.
  const Submission cases[] = {
      {FileSystemEvent::Kind::Created, false, "created"},
      {FileSystemEvent::Kind::Created, true, "created"},
      {FileSystemEvent::Kind::Modified, false, "modified"},
      {FileSystemEvent::Kind::Modified, true, nullptr},
      {FileSystemEvent::Kind::Moved, false, "moved_to"},
      {FileSystemEvent::Kind::Moved, true, "moved_to"},
      {FileSystemEvent::Kind::ClosedAfterWrite, false, "closed_after_write"},
      {FileSystemEvent::Kind::Deleted, false, nullptr},
      {FileSystemEvent::Kind::Other, false, nullptr},
  };
  for (const Submission& c : cases) {
    FakeClock clock;
    DebouncedPathQueue q({"/state"}, 0.5, 64, clock.clock());
    WatchEventHandler handler(q);
    // Source and destination are both filled in for all kinds, so a handler that takes the wrong
    // one shows up in the path check below.
    FileSystemEvent e{c.kind, "/data/src", "/elsewhere/dest", c.is_dir};
    handler.dispatch(e);
    q.ingest();
    clock.now += 1;
    const auto due = q.due();
    if (!c.expected_trigger) {
      EXPECT_TRUE(due.empty());
      // An ignored event must not reach the queue at all, so it is not even counted as received.
      EXPECT_EQ(q.events_received(), 0u);
      continue;
    }
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(*due[0].event_types.begin(), c.expected_trigger);
    // A move queues only its destination, wherever it lies.
    EXPECT_EQ(due[0].path,
              host(c.kind == FileSystemEvent::Kind::Moved ? "/elsewhere/dest" : "/data/src"));
  }
}

TEST(DebouncedPathQueue, FilteredPathsCountAsExcludedAndNeverQueue) {
  FakeClock c;
  std::vector<std::pair<std::string, bool>> asked;
  // The filter runs after the state directory check: three paths are submitted and it is asked
  // about two. /state/events.log would match it as well, but is already excluded and so is counted
  // once.
  DebouncedPathQueue q({"/state"}, 0.5, 16, c.clock(), [&](const std::string& path, bool dir) {
    asked.emplace_back(path, dir);
    return path.ends_with(".log");
  });
  q.submit("/data/app.log", "modified", false);
  q.submit("/data/./x/../new", "created", true);
  q.submit("/state/events.log", "modified", false);  // the state directory goes first
  EXPECT_EQ(q.events_excluded(), 2u);
  EXPECT_EQ(q.events_received(), 1u);
  // The filter sees absolute forms and the directory flag.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, bool>>{{host("/data/app.log"), false},
                                                              {host("/data/new"), true}}));
  q.ingest();
  c.now += 1;
  ASSERT_EQ(q.due().size(), 1u);
}

TEST(DebouncedPathQueue, FoldBelowDropsOnlyPendingPathsInsideTheDirectory) {
  FakeClock c;
  DebouncedPathQueue q({"/state"}, 0.5, 64, c.clock());
  for (const char* path :
       {"/data/d", "/data/d/a", "/data/d/sub/b", "/data/d-x", "/data/dd", "/data/e"})
    q.submit(path, "created", false);
  q.submit("/data/d/a", "modified", false);  // still pending: queued, not yet ingested
  // The queued "modified" for /data/d/a must be ingested first, or it would bring the path back
  // later. It folds into its entry, which makes 1, and removing /data/d/a and /data/d/sub/b adds
  // 2. The directory's own entry stays.
  EXPECT_EQ(q.fold_below("/data/d"), 2u);
  EXPECT_EQ(q.events_debounced(), 1u + 2u);
  c.now += 1;
  std::vector<std::string> left;
  for (const PendingPath& p : q.due()) left.push_back(p.path);
  // /data/d-x is the trap: "-" sorts before "/", so in plain text order it stands between /data/d
  // and /data/d/a. Code that stops at the first path outside the directory would miss the ones
  // inside.
  EXPECT_EQ(left, (std::vector<std::string>{host("/data/d"), host("/data/d-x"), host("/data/dd"),
                                            host("/data/e")}));
}

TEST(DebouncedPathQueue, LostWatchesAreReportedByKey) {
  FakeClock c;
  DebouncedPathQueue q({"/state"}, 0.5, 16, c.clock());
  WatchEventHandler handler(q);
  EXPECT_FALSE(q.watch_lost(path_key("/data")));
  // The handler passes on the directory as the observer spelled it, and the queue must normalise
  // it to match the key of /data. The loss covers that directory alone, not /data/sub, and is not
  // an overflow.
  handler.on_watch_lost("/data/./");
  EXPECT_TRUE(q.watch_lost(path_key("/data")));
  EXPECT_FALSE(q.watch_lost(path_key("/data/sub")));
  EXPECT_FALSE(q.overflowed());
}

}  // namespace
}  // namespace pellor_tessel::watch
