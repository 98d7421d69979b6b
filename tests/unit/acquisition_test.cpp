#include "pellor_tessel/feed/acquisition.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/feed/verify.hpp"
#include "test_support.hpp"

namespace pellor_tessel::feed {
namespace {

using pellor_tessel::testing::TempDir;
using pellor_tessel::testing::write_file;

std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const FeedError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(Acquisition, LocalFileKindsAndBounds) {
  TempDir dir;
  const std::string feed = dir / "feed.json";
  write_file(feed, "{}");
  EXPECT_EQ(read_local_feed(feed), "{}");
  write_file(dir / "empty.json", "");
  EXPECT_EQ(read_local_feed(dir / "empty.json"), "");

  ASSERT_EQ(::symlink(feed.c_str(), (dir / "link.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // reading it would block forever
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  for (const char* name : {"link.json", "fifo", "folder"})
    EXPECT_EQ(refusal([&] { (void)read_local_feed(dir / name); }),
              "local feed must be a regular, non-symlink file")
        << name;

  write_file(feed, std::string(MAX_FEED_BYTES, 'x'));
  EXPECT_EQ(read_local_feed(feed).size(), MAX_FEED_BYTES);
  write_file(feed, std::string(MAX_FEED_BYTES + 1, 'x'));
  EXPECT_EQ(refusal([&] { (void)read_local_feed(feed); }), "local feed exceeds the size limit");

  const std::string missing = dir / "missing.json";
  EXPECT_EQ(refusal([&] { (void)read_local_feed(missing); }),
            "cannot read local feed: " + missing + ": No such file or directory");
}

TEST(Acquisition, UrlsRefusedBeforeAnyConnection) {
  // Port 9 on the loopback: nothing listens, so only a refusal before connecting passes.
  const struct {
    const char* url;
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:9/feed.json", true},
      {"ftp://127.0.0.1:9/feed.json", true},
      {"127.0.0.1:9/feed.json", true},
      {"https:///feed.json", true},
      {"https://user@127.0.0.1:9/feed.json", true},
      {"https://user:secret@127.0.0.1:9/feed.json", true},
      {"https://:secret@127.0.0.1:9/feed.json", true},
      {"https://a@b@127.0.0.1:9/feed.json", true},
      {"https://127.0.0.1:9/feed.json#part", true},
      {"HTTPS://127.0.0.1:9/feed.json?v=1", false},
      {"https://@127.0.0.1:9/feed.json#", false},
  };
  for (const auto& c : cases) {
    const std::string message = refusal([&] { (void)download_feed(c.url, 5); });
    if (c.refused)
      EXPECT_EQ(message, "remote feeds require a credential-free HTTPS URL without a fragment")
          << c.url;
    else
      EXPECT_EQ(message.rfind("feed download failed: ", 0), 0u) << c.url << ": " << message;
  }
}

TEST(Acquisition, SplitUrlLikeAGenericSplitter) {
  const UrlParts parts = split_url("HTTPS://User:pw@[::1]:8443/a?b#frag");
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_EQ(parts.host, "::1");
  EXPECT_TRUE(parts.has_user);
  EXPECT_TRUE(parts.has_password);
  EXPECT_EQ(parts.fragment, "frag");
  const UrlParts relative = split_url("/next/feed.json");
  EXPECT_EQ(relative.scheme, "");
  EXPECT_EQ(relative.host, "");
  // The last "@" ends the user information.
  const UrlParts tricky = split_url("https://example.org@evil.test/x");
  EXPECT_EQ(tricky.host, "evil.test");
  EXPECT_TRUE(tricky.has_user);
}

}  // namespace
}  // namespace pellor_tessel::feed
