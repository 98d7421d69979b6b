#include "pellor_tessel/core/atomic_file.hpp"

#include <gtest/gtest.h>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "test_support.hpp"

namespace pellor_tessel {
namespace {

TEST(AtomicWrite, CreatesDirectoriesAndReplacesWithMode0600) {
  testing::TempDir dir;
  const std::string target = dir / "a/b/state.json";
  atomic_write_json(target, json::Value{{"b", 1}, {"a", "\xC3\xA9"}});
  EXPECT_EQ(testing::read_file(target), "{\n  \"a\": \"\xC3\xA9\",\n  \"b\": 1\n}\n");
  EXPECT_TRUE(testing::has_owner_only_mode(target, 0600));
  platform::chmod_path(target, 0644);
  atomic_write_bytes(target, "new");
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_TRUE(testing::has_owner_only_mode(target, 0600));
  EXPECT_EQ(platform::list_directory(dir / "a/b"), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, ReplacesALinkNotItsTarget) {
  testing::TempDir dir;
  if (!testing::symlinks_supported()) GTEST_SKIP() << testing::NO_SYMLINKS;
  testing::write_file(dir / "real", "keep");
  testing::make_symlink(dir / "real", dir / "link");
  atomic_write_bytes(dir / "link", "new");
  EXPECT_EQ(testing::read_file(dir / "real"), "keep");
  EXPECT_TRUE(platform::lstat(dir / "link").is_regular());
}

TEST(AtomicWrite, FailureLeavesTargetAndNoTemporaryFile) {
  testing::TempDir dir;
  testing::write_file(dir / "t", "old");
  // Renaming a file over a non-empty directory fails after the temporary file was written.
  platform::make_directories(dir / "d/child");
  EXPECT_THROW(atomic_write_bytes(dir / "d", "x"), OsError);
  EXPECT_EQ(platform::list_directory(dir.path()).size(), 2u);
  EXPECT_EQ(testing::read_file(dir / "t"), "old");
}

TEST(FileLockTest, SecondHolderFailsAtOnceAndLockFileStays) {
  testing::TempDir dir;
  const std::string lock = dir / ".lock";
  {
    const auto first = FileLock::try_acquire(lock);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(FileLock::try_acquire(lock).has_value()) << "second holder acquired the lock";
  }
  EXPECT_TRUE(FileLock::try_acquire(lock).has_value());
  EXPECT_TRUE(platform::lexists(lock));
  // Windows locks a byte range, so the lock file holds the byte it locks.
  EXPECT_EQ(testing::read_file(lock), host_path_style() == PathStyle::Windows ? "0" : "");
}

}  // namespace
}  // namespace pellor_tessel
