// The scanner's account of what it did not inspect: with a listener set, every skip that a
// counter records reaches it once, with its path and reason, on the thread that called scan,
// whether the files were inspected there or on the pool.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/scanner.hpp"
#include "test_support.hpp"

namespace pellor_tessel::scan {
namespace {

using pellor_tessel::testing::TempDir;
using pellor_tessel::testing::write_file;

TEST(ScannerSkips, EverySkipReachesTheListenerOnTheScanningThread) {
  TempDir dir;
  platform::make_directory(dir / "tree", 0755);
  platform::make_directory(dir / "tree/logs", 0755);
  platform::make_directory(dir / "tree/state", 0755);
  std::map<std::string, SkipReason> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string name = dir / ("tree/f" + std::to_string(i));
    write_file(name, std::string(i % 3 == 0 ? 200 : 10, 'x'));
    if (i % 3 == 0) expected[name] = SkipReason::TooLarge;
  }
  write_file(dir / "tree/logs/a.log", "log");
  expected[dir / "tree/logs"] = SkipReason::Excluded;
  expected[dir / "tree/state"] = SkipReason::StateDirectory;

  for (const unsigned workers : {1u, 4u}) {
    ScannerConfig config;
    config.max_file_bytes = 100;
    config.worker_threads = workers;
    config.excluded_paths = {dir / "tree/state"};
    config.exclusions = ExclusionSet::compile({"logs/"});
    std::map<std::string, SkipReason> seen;
    const std::thread::id caller = std::this_thread::get_id();
    bool off_thread = false;
    config.on_skipped = [&](const std::string& path, SkipReason reason) {
      off_thread |= std::this_thread::get_id() != caller;
      EXPECT_TRUE(seen.emplace(path, reason).second) << path;
    };
    const ScanResult result = Scanner({}, std::move(config)).scan({dir / "tree"});
    EXPECT_FALSE(off_thread) << workers;
    EXPECT_EQ(seen, expected) << workers;
    EXPECT_EQ(result.stats.skipped_too_large, 100u);
    EXPECT_EQ(result.stats.skipped_excluded, 1u);
  }
}

}  // namespace
}  // namespace pellor_tessel::scan
