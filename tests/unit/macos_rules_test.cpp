// The macOS bodies' decisions, checked here on any system.
#include "pellor_tessel/platform/macos_rules.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace pellor_tessel::platform::macos {
namespace {

TEST(MacOSRules, OnlyRefusalsOfTheFullFlushFallBackToFsync) {
  for (const int err : {ENOTSUP, EOPNOTSUPP, ENOTTY, EINVAL})
    EXPECT_TRUE(full_sync_unsupported(err)) << err;
  // A flush that failed must be reported, never retried as a weaker one that may succeed.
  for (const int err : {EIO, ENOSPC, EBADF, EROFS, EINTR})
    EXPECT_FALSE(full_sync_unsupported(err)) << err;
#ifdef EDQUOT  // not in the Windows C library
  EXPECT_FALSE(full_sync_unsupported(EDQUOT));
#endif
}

TEST(MacOSRules, GeneratedFileSystemsByTypeName) {
  EXPECT_TRUE(generated_file_system_type("devfs"));
  EXPECT_TRUE(generated_file_system_type("fdesc"));
  for (const char* stored :
       {"apfs", "hfs", "msdos", "exfat", "smbfs", "nfs", "autofs", "", "devfs2"})
    EXPECT_FALSE(generated_file_system_type(stored)) << stored;
}

TEST(MacOSRules, StringSysctlValues) {
  const char value[] = "14.4.1";
  EXPECT_EQ(sysctl_text(value, sizeof value), "14.4.1");  // the size counts the NUL
  EXPECT_EQ(sysctl_text(value, 4), "14.4");               // never past the size
  EXPECT_EQ(sysctl_text("15.0\0junk", 10), "15.0");       // nor past the NUL
  EXPECT_EQ(sysctl_text(" 13.6.7\n", 9), "13.6.7");
  EXPECT_EQ(sysctl_text(nullptr, 8), "");

  const struct {
    const char* text;
    const char* version;
  } cases[] = {{"14.4.1", "14.4.1"},
               {"15.0", "15.0"},
               {"26", "26"},
               {"10.16.0.1", "10.16.0.1"},
               {"", ""},
               {"14.", ""},
               {".14", ""},
               {"14..1", ""},
               {"14.4 beta", ""},
               {"1.2.3.4.5", ""},
               {"1234567.0", ""}};
  for (const auto& c : cases) EXPECT_EQ(product_version(c.text), c.version) << c.text;
}

}  // namespace
}  // namespace pellor_tessel::platform::macos
