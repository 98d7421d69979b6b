#include "pellor_tessel/core/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "pellor_tessel/platform/platform.hpp"
#include "test_support.hpp"

namespace pellor_tessel {
namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    saved_.emplace_back(name,
                        getenv(name) ? std::optional<std::string>(getenv(name)) : std::nullopt);
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PathForms, LexicalNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/..", "/"}, {"//x", "/x"},
               {"/a/b/../../..", "/"},   {"a/../..", ".."},     {"", "."},    {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_lexically(c.in), c.out) << c.in;
}

TEST(PathForms, AbsoluteFormExpandsHomeAndCurrentDirectory) {
  EnvGuard env;
  env.set("HOME", "/home/someone");
  EXPECT_EQ(absolute_path("~/x/../y"), "/home/someone/y");
  EXPECT_EQ(absolute_path("~"), "/home/someone");
  EXPECT_EQ(absolute_path("rel/./p"), platform::current_directory() + "/rel/p");
}

TEST(PathForms, ContainmentIsComponentWise) {
  EXPECT_TRUE(path_within("/data/a", "/data/a"));
  EXPECT_TRUE(path_within("/data/a/b", "/data/a"));
  EXPECT_FALSE(path_within("/data/ab", "/data/a"));
  EXPECT_FALSE(path_within("/data", "/data/a"));
  EXPECT_TRUE(path_within("/anything", "/"));
}

TEST(StateDirectory, DefaultRules) {
  EnvGuard env;
  env.set("HOME", "/home/u");
  env.set("PELLOR_TESSEL_HOME", nullptr);
  env.set("XDG_STATE_HOME", nullptr);
  EXPECT_EQ(default_state_dir(), "/home/u/.local/state/pellor-tessel");
  env.set("XDG_STATE_HOME", "/xdg");
  EXPECT_EQ(default_state_dir(), "/xdg/pellor-tessel");
  env.set("PELLOR_TESSEL_HOME", "");  // empty counts as unset
  EXPECT_EQ(default_state_dir(), "/xdg/pellor-tessel");
  env.set("PELLOR_TESSEL_HOME", "~/custom");
  EXPECT_EQ(default_state_dir(), "/home/u/custom");
}

TEST(StateDirectory, KeyringResolutionOrder) {
  testing::TempDir dir;
  EnvGuard env;
  env.set("PELLOR_TESSEL_KEYRING", nullptr);
  const std::string state = dir / "state";
  // Nothing in the state directory: the shipped keyring; and resolving creates nothing.
  EXPECT_EQ(resolve_keyring_path(state, std::nullopt), bundled_keyring_path());
  EXPECT_FALSE(platform::lexists(state));
  // A directory named like the keyring is ignored.
  platform::make_directories(state + "/trusted_keys.json");
  EXPECT_EQ(resolve_keyring_path(state, std::nullopt), bundled_keyring_path());
  platform::remove_tree(state + "/trusted_keys.json");
  testing::write_file(state + "/trusted_keys.json", "{}");
  EXPECT_EQ(resolve_keyring_path(state, std::nullopt), state + "/trusted_keys.json");
  env.set("PELLOR_TESSEL_KEYRING", "/env/ring.json");
  EXPECT_EQ(resolve_keyring_path(state, std::nullopt), "/env/ring.json");
  EXPECT_EQ(resolve_keyring_path(state, std::string("/cli/ring.json")), "/cli/ring.json");
}

TEST(StateDirectory, ShippedKeyringIsFoundFromTheBuildTree) {
  const std::string path = bundled_keyring_path();
  EXPECT_TRUE(platform::lexists(path)) << path;
}

}  // namespace
}  // namespace pellor_tessel
