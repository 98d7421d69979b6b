#include "pellor_tessel/core/atomic_file.hpp"

#include <gtest/gtest.h>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "test_support.hpp"

namespace pellor_tessel {
namespace {

TEST(AtomicWrite, CreatesDirectoriesAndReplacesWithMode0600) {
  testing::TempDir dir;
  const std::string target = dir / "a/b/state.json";
  atomic_write_json(target, json::Value{{"b", 1}, {"a", "\xC3\xA9"}});
  EXPECT_EQ(testing::read_file(target), "{\n  \"a\": \"\xC3\xA9\",\n  \"b\": 1\n}\n");
  EXPECT_EQ(testing::file_mode(target), 0600u);
  platform::chmod_path(target, 0644);
  atomic_write_bytes(target, "new");
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_EQ(testing::file_mode(target), 0600u);
  EXPECT_EQ(platform::list_directory(dir / "a/b"), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, ReplacesALinkNotItsTarget) {
  testing::TempDir dir;
  testing::write_file(dir / "real", "keep");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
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
  EXPECT_EQ(testing::read_file(lock), "");
}

}  // namespace
}  // namespace pellor_tessel
