// The native (inotify) and polling observers on real directories, and the Windows
// notification-filter narrowing, which is pure logic tested on every OS.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/watch/native_observer.hpp"
#include "pellor_tessel/watch/observers.hpp"
#include "pellor_tessel/watch/polling_snapshot.hpp"
#include "pellor_tessel/watch/windows_change_mask.hpp"
#include "test_support.hpp"

namespace pellor_tessel::watch {
namespace {

using testing::TempDir;
using testing::write_file;
using Kind = FileSystemEvent::Kind;

// Runs the native and the polling observer on real directories and tests the tree snapshot and the
// Windows change mask directly. This handler stores events under a mutex, because they may arrive
// on an observer's thread while the test body asks for them again and again for up to about five
// seconds. The fixture makes a root and an outside directory and builds the backend named by the
// test parameter; a test prepares what should already exist, calls start() and then makes its
// changes. The same bodies serve both backends and branch where a host or polling reports a change
// differently.
class RecordingHandler : public FileSystemEventHandler {
 public:
  void on_created(const FileSystemEvent& e) override { add(e); }
  void on_modified(const FileSystemEvent& e) override { add(e); }
  void on_moved(const FileSystemEvent& e) override { add(e); }
  void on_closed(const FileSystemEvent& e) override { add(e); }
  void on_deleted(const FileSystemEvent& e) override { add(e); }
  void on_watch_lost(const std::string& directory) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_.push_back(directory);
  }
  bool lost(const std::string& directory) {
    // 500 rounds of 10 ms bound the wait at about five seconds. The lock is given up before each
    // sleep, or the observer could not add the loss being waited for.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(lost_.begin(), lost_.end(), directory) != lost_.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits (up to a generous bound, so slow machines do not fail) until pred holds.
  bool wait_for(const std::function<bool(const std::vector<FileSystemEvent>&)>& pred) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The predicate runs with the mutex held, so it must not call other methods of this
        // handler such as seen(); std::mutex is not recursive and the test would deadlock.
        if (pred(events_)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool saw(Kind kind, const std::string& path, bool is_dir = false) {
    return wait_for([&](const std::vector<FileSystemEvent>& events) {
      for (const auto& e : events) {
        // A move is matched by its destination, and the source is not compared. A test that cares
        // about both ends has to use wait_for.
        const std::string& p = kind == Kind::Moved ? e.dest_path : e.src_path;
        if (e.kind == kind && p == path && e.is_directory == is_dir) return true;
      }
      return false;
    });
  }
  // What arrived, one event a line, for failure messages.
  std::string seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& e : events_)
      text += std::to_string(static_cast<int>(e.kind)) + (e.is_directory ? " dir " : " ") +
              (e.kind == Kind::Moved ? e.dest_path : e.src_path) + "\n";
    return text;
  }
  // Looks once and does not wait, so a false result means something only after a later event has
  // been seen to arrive. The prefix is plain text: give it a closing slash to mean the inside of a
  // directory.
  bool any_below(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : events_)
      if (e.src_path.rfind(prefix, 0) == 0 || e.dest_path.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  void add(const FileSystemEvent& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
  }
  std::mutex mutex_;
  std::vector<FileSystemEvent> events_;
  std::vector<std::string> lost_;
};

class ObserverBackends : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    root = tmp / "root";
    outside = tmp / "outside";
    platform::make_directory(root, 0755);
    platform::make_directory(outside, 0755);
    // The observer is built but neither scheduled nor started, so a test can add files first, try
    // bad directories or put another observer in its place.
    observer = GetParam() == "native" ? native_observer(0.05) : polling_observer(0.05);
  }
  void TearDown() override {
    if (observer) {
      // Runs after a failed assertion too, and after tests that have already stopped the observer,
      // so stop and join must bear being called twice. Joining here ends delivery before the
      // handler goes away.
      observer->stop();
      observer->join(10.0);
    }
  }
  void start() {
    observer->schedule(handler, root, true);
    observer->start();
    // A fatal assertion in a helper leaves only the helper; the test goes on, and its later
    // expectations then fail as well.
    ASSERT_TRUE(observer->is_alive());
  }
  TempDir tmp;
  std::string root, outside;
  // The observer gets this handler by reference. Being declared before the observer, it is
  // destroyed after it.
  RecordingHandler handler;
  std::unique_ptr<Observer> observer;
};

TEST_P(ObserverBackends, ReportsCreatedAndModifiedFiles) {
  // Written before the start, so that the later write is a change to a known file and not a
  // creation.
  write_file(join_path(root, "old.txt"), "1");
  start();
  write_file(join_path(root, "new.txt"), "hello");
  EXPECT_TRUE(handler.saw(Kind::Created, join_path(root, "new.txt")));
  write_file(join_path(root, "old.txt"), "longer content");
  EXPECT_TRUE(handler.saw(Kind::Modified, join_path(root, "old.txt")));
  // Windows reports no closes.
  if (GetParam() == "native" && host_path_style() != PathStyle::Windows) {
    EXPECT_TRUE(handler.saw(Kind::ClosedAfterWrite, join_path(root, "old.txt")));
  }
}

TEST_P(ObserverBackends, WatchesDirectoriesCreatedOrMovedIn) {
  if (GetParam() == "native" && testing::running_on_wine())
    GTEST_SKIP() << "Wine's change notification below a directory misses a directory made "
                    "together with its subdirectories and changes inside one moved in";
  start();
  // Three levels appear at once. An inotify watch covers one directory, so b and c may exist
  // before the watch on a is in place; the observer must list a new directory to find them.
  platform::make_directories(join_path(root, "a/b/c"));
  EXPECT_TRUE(handler.saw(Kind::Created, join_path(root, "a"), true)) << handler.seen();
  // Gives the observer time to take in the nested directories, so the next write tests the watch
  // on c and not the first listing of it. For polling this is four intervals.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  write_file(join_path(root, "a/b/c/deep.txt"), "x");
  EXPECT_TRUE(handler.saw(Kind::Created, join_path(root, "a/b/c/deep.txt")));

  // The inner directory is made while still outside, so no event announces it. Its watch can come
  // only from walking the directory that arrived.
  platform::make_directories(join_path(outside, "moved/inner"));
  platform::rename_path(join_path(outside, "moved"), join_path(root, "moved"));
  // Polling never saw the source, so a directory moved in from outside is simply new there;
  // so it is to Windows, which reports only renames within the watched tree as such.
  const bool move_seen = GetParam() == "native" && host_path_style() != PathStyle::Windows;
  EXPECT_TRUE(handler.saw(move_seen ? Kind::Moved : Kind::Created, join_path(root, "moved"), true))
      << handler.seen();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  write_file(join_path(root, "moved/inner/f.txt"), "x");
  EXPECT_TRUE(handler.saw(Kind::Created, join_path(root, "moved/inner/f.txt")));
}

TEST_P(ObserverBackends, NeverFollowsLinksAndForgetsDirectoriesMovedAway) {
  if (!testing::symlinks_supported()) GTEST_SKIP() << testing::NO_SYMLINKS;
  platform::make_directory(join_path(root, "leaving"), 0755);
  testing::make_symlink(outside, (join_path(root, "link")));
  start();
  write_file(join_path(outside, "through-link.txt"), "x");
  platform::rename_path(join_path(root, "leaving"), join_path(outside, "left"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // An inotify watch follows the directory and not its name. If it were kept after the move, this
  // write would be reported under the old path root/leaving.
  write_file(join_path(outside, "left/after.txt"), "x");
  // Written last as a marker: once its event has arrived, earlier changes have had their chance to
  // be reported and the checks for absence count.
  write_file(join_path(root, "marker.txt"), "x");
  EXPECT_TRUE(handler.saw(Kind::Created, join_path(root, "marker.txt")));
  // The closing slash matters here and in the next check: the link and the departed directory may
  // be reported themselves, but nothing below them.
  EXPECT_FALSE(handler.any_below(join_path(root, "link/")));
  EXPECT_FALSE(handler.any_below(join_path(root, "leaving/")));
  EXPECT_FALSE(handler.any_below(outside));
}

TEST_P(ObserverBackends, LastLookReportsWhatChangedBeforeTheStop) {
  // Polling once a minute lists nothing more by itself within the test; the last look does.
  // Elsewhere than on Linux the native observers take no last look.
#ifndef __linux__
  if (GetParam() == "native") GTEST_SKIP() << "no last look of the native observer here";
#endif
  // Replaces the fixture's observer before it has been started; with a 60 s interval the regular
  // listing cannot find the file in time.
  observer = GetParam() == "native" ? native_observer(60) : polling_observer(60);
  start();
  write_file(join_path(root, "late.txt"), "x");
  observer->stop_after_last_look();
  observer->join(10.0);
  EXPECT_FALSE(observer->is_alive());
  EXPECT_TRUE(handler.saw(Kind::Created, join_path(root, "late.txt"))) << handler.seen();
}

TEST_P(ObserverBackends, StopEndsDeliveryAndScheduleRefusesNonDirectories) {
  write_file(join_path(root, "file"), "x");
  // The refusal must come from schedule itself, while the caller can still react, and it must
  // leave the observer usable for the valid start that follows.
  EXPECT_ANY_THROW(observer->schedule(handler, join_path(root, "file"), true));
  EXPECT_ANY_THROW(observer->schedule(handler, join_path(root, "missing"), true));
  start();
  observer->stop();
  observer->join(10.0);
  EXPECT_FALSE(observer->is_alive());
}

TEST_P(ObserverBackends, ReportsTheLossOfTheScheduledDirectory) {
  const bool native = GetParam() == "native";
  if (native && testing::running_on_wine())
    GTEST_SKIP() << "Wine never ends the watch of a directory that is removed while open";
  start();
  if (native) {
    // Removed and made again at once: the new directory may get the old inode number, but
    // the watch on the old one ends.
    ASSERT_EQ(::rmdir(root.c_str()), 0);
  } else {
    // Polling compares the numbers; a directory renamed away stays alive, so the one made in
    // its place gets others.
    platform::rename_path(root, join_path(outside, "old-root"));
  }
  // Windows keeps the name of a directory removed while it is open until the watch lets go.
  if (!native || host_path_style() != PathStyle::Windows) platform::make_directory(root, 0755);
  EXPECT_TRUE(handler.lost(root));
}

// SetUp takes any name other than "native" for polling, so a third backend needs a branch there
// before it is listed here.
INSTANTIATE_TEST_SUITE_P(Watch, ObserverBackends, ::testing::Values("native", "polling"));

// Sorting makes the comparisons independent of the order in which a refresh lists its changes.
std::vector<std::string> paths_of(const std::vector<TreeChanges::Entry>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(TreeSnapshot, RefreshFindsEveryKindOfChangeAndNothingInAQuietTree) {
  TempDir tmp;
  const std::string r = tmp / "root";
  platform::make_directories(join_path(r, "keep/deep"));
  platform::make_directories(join_path(r, "gone/inner"));
  write_file(join_path(r, "keep/deep/same.txt"), "same");
  write_file(join_path(r, "keep/grows.txt"), "1");
  write_file(join_path(r, "swapped.txt"), "old");
  write_file(join_path(r, "gone/inner/x"), "x");
  const bool links = testing::symlinks_supported();
  if (links) testing::make_symlink("/", join_path(r, "link"));
  TreeSnapshot snapshot;
  ASSERT_TRUE(snapshot.take(r, nullptr));
  // Four directories (keep, keep/deep, gone, gone/inner) and four files make 8; the root is not
  // counted. The link to "/" adds one entry and must not be followed.
  EXPECT_EQ(snapshot.entry_count(), links ? 9u : 8u);

  write_file(join_path(r, "keep/grows.txt"), "longer");
  write_file(tmp / "replacement", "new");
  // The name stays and the inode changes, so the file must appear both as deleted and as created,
  // and not as modified.
  platform::rename_path(tmp / "replacement", join_path(r, "swapped.txt"));  // another inode
  platform::remove_tree(join_path(r, "gone"));
  platform::make_directories(join_path(r, "new/sub"));
  write_file(join_path(r, "new/sub/f"), "f");
  write_file(join_path(r, "keep/deep/a-b"), "sorts between deep and deep/...");
  TreeChanges changes;
  ASSERT_TRUE(snapshot.refresh(r, changes, nullptr));
  EXPECT_EQ(paths_of(changes.created),
            (std::vector<std::string>{join_path(r, "keep/deep/a-b"), join_path(r, "new"),
                                      join_path(r, "new/sub"), join_path(r, "new/sub/f"),
                                      join_path(r, "swapped.txt")}));
  EXPECT_EQ(paths_of(changes.deleted),
            (std::vector<std::string>{join_path(r, "gone"), join_path(r, "gone/inner"),
                                      join_path(r, "gone/inner/x"), join_path(r, "swapped.txt")}));
  EXPECT_EQ(changes.modified, std::vector<std::string>{join_path(r, "keep/grows.txt")});
  for (const auto& e : changes.created)
    EXPECT_EQ(e.is_directory, e.path.ends_with("new") || e.path.ends_with("sub")) << e.path;
  // From 8 entries, 3 leave with gone and 4 arrive (a-b, new, new/sub, new/sub/f), which makes 9.
  // The swapped file cancels out.
  EXPECT_EQ(snapshot.entry_count(), links ? 10u : 9u);

  TreeChanges quiet;
  // The first refresh must have stored the new state; otherwise the same changes would be reported
  // again here.
  ASSERT_TRUE(snapshot.refresh(r, quiet, nullptr));
  EXPECT_TRUE(quiet.created.empty() && quiet.deleted.empty() && quiet.modified.empty());
  EXPECT_EQ(snapshot.entry_count(), links ? 10u : 9u);
}

TEST(TreeSnapshot, AStopRequestAbandonsTheListing) {
  TempDir tmp;
  for (int i = 0; i < 3000; ++i) write_file(tmp / ("f" + std::to_string(i)), "");
  TreeSnapshot snapshot;
  int asked = 0;
  // The callback answers yes the first time it is asked. The listing has to give up at that
  // answer, return false and not ask again, which the count of 1 confirms.
  EXPECT_FALSE(snapshot.take(tmp.path(), [&] { return ++asked > 0; }));
  EXPECT_EQ(asked, 1);
}

TEST(PollingObserver, ReportsARenameAsAMove) {
  TempDir tmp;
  RecordingHandler handler;
  write_file(tmp / "a.txt", "x");
  auto observer = polling_observer(0.05);
  observer->schedule(handler, tmp.path(), true);
  observer->start();
  // There is no pause after start(), so the first listing must already hold a.txt. Otherwise b.txt
  // would look like a new file and no move could be recognised.
  platform::rename_path(tmp / "a.txt", tmp / "b.txt");
  EXPECT_TRUE(handler.wait_for([&](const std::vector<FileSystemEvent>& events) {
    for (const auto& e : events)
      if (e.kind == Kind::Moved && e.src_path == tmp / "a.txt" && e.dest_path == tmp / "b.txt")
        return true;
    return false;
  }));
  observer->stop();
  observer->join(10.0);
}

TEST(WindowsChangeMask, NarrowingDropsOnlyLastAccess) {
  const uint32_t narrowed = narrow_windows_change_mask(DEFAULT_WINDOWS_CHANGE_FILTER);
  EXPECT_EQ(narrowed, CHANGE_FILE_NAME | CHANGE_DIR_NAME | CHANGE_ATTRIBUTES | CHANGE_SIZE |
                          CHANGE_LAST_WRITE | CHANGE_CREATION | CHANGE_SECURITY);
  EXPECT_EQ(narrow_windows_change_mask(narrowed), narrowed);  // running it again changes nothing
  // None of these has a bit left that the watch keeps: last access alone, nothing at all, and a
  // high bit outside the seven above. Each must throw instead of giving an empty mask.
  for (uint32_t empty : {CHANGE_LAST_ACCESS, 0u, 0x80000000u}) {
    try {
      narrow_windows_change_mask(empty);
      ADD_FAILURE() << empty;
    } catch (const WatchError& e) {
      EXPECT_STREQ(e.what(), "Windows native watch notification mask is invalid");
    }
  }
}

TEST(WindowsChangeMask, OnlyWindowsNarrowsTheProcessFilter) {
  uint32_t filter = DEFAULT_WINDOWS_CHANGE_FILTER;
  // The filter is passed by reference and changed in place; false must leave it untouched and true
  // clears the last access bit.
  configure_change_mask(false, filter);
  EXPECT_EQ(filter, DEFAULT_WINDOWS_CHANGE_FILTER);
  configure_change_mask(true, filter);
  EXPECT_EQ(filter & CHANGE_LAST_ACCESS, 0u);
  // The process-wide filter is narrowed on Windows alone.
  configure_windows_native_change_mask();
  // The expected value is chosen by asking whether this host's native watch uses the mask, so the
  // test holds on each platform.
  EXPECT_EQ(windows_native_change_mask(),
            native_watch_uses_change_mask() ? (DEFAULT_WINDOWS_CHANGE_FILTER & ~CHANGE_LAST_ACCESS)
                                            : DEFAULT_WINDOWS_CHANGE_FILTER);
}

}  // namespace
}  // namespace pellor_tessel::watch
