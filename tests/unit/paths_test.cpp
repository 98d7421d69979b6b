/*
 * Checks the text rules for POSIX and Windows paths, and the choice of state directory and
 * keyring. Functions given a PathStyle work on text alone, so both sets of rules run on any
 * system, while the forms without one follow the host. absolute_unnormalized anchors a path,
 * normalize_lexically tidies it, and key_of_absolute yields the form in which two spellings of one
 * path compare equal. The state directory tests set or clear each environment variable before the
 * call that reads it.
 */
#include "pellor_tessel/core/paths.hpp"

#include <gtest/gtest.h>

#include "pellor_tessel/platform/platform.hpp"
#include "test_support.hpp"

namespace pellor_tessel {
namespace {

using testing::EnvGuard;

// Each ".." removes the component before it by text alone, without asking the file system about
// links. At the root it is dropped, but in a relative path it must stay once nothing is left to
// remove: in "a/../.." the first cancels "a" and the second remains.
TEST(PathForms, LexicalNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/..", "/"}, {"//x", "/x"},
               {"/a/b/../../..", "/"},   {"a/../..", ".."},     {"", "."},    {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_lexically(c.in, PathStyle::Posix), c.out) << c.in;
}

TEST(PathForms, AbsoluteFormExpandsHomeAndCurrentDirectory) {
  const PathStyle style = PathStyle::Posix;
  const std::string cwd = "/srv/dir";
  EXPECT_EQ(
      normalize_lexically(absolute_unnormalized("~/x/../y", cwd, "/home/someone", style), style),
      "/home/someone/y");
  // The home directory's own trailing slash survives because this step does not normalise. A home
  // of "/" must still not produce "//x".
  EXPECT_EQ(absolute_unnormalized("~", cwd, "/home/someone/", style), "/home/someone/");
  EXPECT_EQ(absolute_unnormalized("~/x", cwd, "/", style), "/x");
  EXPECT_EQ(absolute_unnormalized("rel/./p", cwd, "", style), "/srv/dir/rel/./p");
  EXPECT_EQ(absolute_unnormalized("", cwd, "", style), "/srv/dir");
  // The host forms use the running system's home and current directory.
  EnvGuard env;
  env.set(host_path_style() == PathStyle::Windows ? "USERPROFILE" : "HOME",
          host_path_style() == PathStyle::Windows ? "C:\\Users\\someone" : "/home/someone");
  EXPECT_EQ(absolute_path("~"),
            host_path_style() == PathStyle::Windows ? "C:\\Users\\someone" : "/home/someone");
  // absolute_path also normalises, so the "." disappears here, unlike in the absolute_unnormalized
  // result above.
  EXPECT_EQ(absolute_path("rel/./p"), join_path(platform::current_directory(), "rel/p"));
}

// A plain prefix test would put "/data/ab" inside "/data/a"; the match must end at a separator or
// at the end of the path. The base "/" already ends in one, so it needs no second.
TEST(PathForms, ContainmentIsComponentWise) {
  const PathStyle style = PathStyle::Posix;
  EXPECT_TRUE(path_within("/data/a", "/data/a", style));
  EXPECT_TRUE(path_within("/data/a/b", "/data/a", style));
  EXPECT_FALSE(path_within("/data/ab", "/data/a", style));
  EXPECT_FALSE(path_within("/data", "/data/a", style));
  EXPECT_TRUE(path_within("/anything", "/", style));
}

// The Windows rules are plain text processing, so they are checked on every system.
constexpr PathStyle WIN = PathStyle::Windows;
constexpr PathStyle POSIX = PathStyle::Posix;

// What ".." may not climb past depends on the root. "C:\" and a server share stop it, and a share
// root is always written with its trailing backslash. "C:" without a backslash is relative to that
// drive's current directory, so a surplus ".." is kept, as in "C:..".
TEST(WindowsPathForms, LexicalNormalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\a\\\\b\\.\\c\\", "C:\\a\\b\\c"},
      {"C:/a/b/../c", "C:\\a\\c"},
      {"C:\\..\\..", "C:\\"},
      {"c:", "c:"},
      {"C:a\\..\\..", "C:.."},
      {"a\\..\\..\\b", "..\\b"},
      {"\\a/b", "\\a\\b"},
      {"\\\\server\\share\\x\\..\\..", "\\\\server\\share\\"},
      {"\\\\server\\share", "\\\\server\\share\\"},
      {"//server/share/dir/", "\\\\server\\share\\dir"},
      {"\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
      {"\\\\?\\UNC\\srv\\sh\\d\\..", "\\\\?\\UNC\\srv\\sh\\"},
      {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_lexically(c.in, WIN), c.out) << c.in;
}

TEST(WindowsPathForms, AbsoluteFormFollowsTheFullPathRule) {
  const std::string cwd = "C:\\work\\dir";
  const std::string home = "C:\\Users\\u";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"x\\y", "C:\\work\\dir\\x\\y"},
      {"", "C:\\work\\dir"},
      {"\\top", "C:\\top"},             // rooted: the current drive
      {"/tmp/x", "C:/tmp/x"},           // rooted with a forward slash; kept as given
      {"C:rel", "C:\\work\\dir\\rel"},  // drive-relative on the current drive
      {"d:rel", "d:\\rel"},             // drive-relative elsewhere: that drive's root
      {"~\\docs", "C:\\Users\\u\\docs"},
      {"~/docs", "C:\\Users\\u/docs"},
      {"D:\\abs/x", "D:\\abs/x"},  // absolute: as it was
      {"\\\\srv\\sh\\f", "\\\\srv\\sh\\f"},
      {"..\\up", "C:\\work\\dir\\..\\up"},  // not normalised here
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_unnormalized(c.in, cwd, home, WIN), c.out) << c.in;
  // With the current directory on a share, a rooted path starts at that share, since there is no
  // drive letter to borrow.
  EXPECT_EQ(absolute_unnormalized("\\top", "\\\\srv\\sh\\dir", home, WIN), "\\\\srv\\sh\\top");
}

// Keys are for comparing, not for opening files. The long-path prefix is removed, and its UNC form
// turns back into two leading backslashes, so both spellings of a share give one key. Lower-casing
// must reach beyond ASCII.
TEST(WindowsPathForms, KeysIgnoreCaseSeparatorsAndTheLongPathPrefix) {
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      // U+00DC lower-cases to U+00FC.
      {"C:\\Data\\\xC3\x9C"
       "ber",
       "c:\\data\\\xC3\xBC"
       "ber"},
      {"C:/A/../B/", "c:\\b"},
      {"\\\\?\\C:\\Data", "c:\\data"},
      {"\\\\?\\UNC\\Srv\\Sh\\X", "\\\\srv\\sh\\x"},
      {"\\\\Srv\\Sh", "\\\\srv\\sh\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_of_absolute(c.in, WIN), c.key) << c.in;
  // POSIX keys keep case and never treat a backslash as a separator.
  EXPECT_EQ(key_of_absolute("/Data\\x/./y", POSIX), "/Data\\x/y");
  // Unlike a key, this changes only case and separators under Windows rules, and nothing under
  // POSIX rules.
  EXPECT_EQ(case_normalized("C:/Dir/File", WIN), "c:\\dir\\file");
  EXPECT_EQ(case_normalized("/Dir/File", POSIX), "/Dir/File");
}

// The inputs are already keys, so case and separators agree. The backslash ending a share root is
// what keeps "sh2" out of "sh".
TEST(WindowsPathForms, ContainmentNeverCrossesDrivesOrShares) {
  struct Case {
    const char* key;
    const char* base;
    bool within;
  } cases[] = {
      {"c:\\data\\a", "c:\\data", true},
      {"c:\\data", "c:\\data", true},
      {"c:\\datab", "c:\\data", false},
      {"d:\\data", "c:\\data", false},
      {"d:\\x", "c:\\", false},
      {"c:\\x", "c:\\", true},
      {"\\\\srv\\sh\\x", "\\\\srv\\sh\\", true},
      {"\\\\srv\\sh2\\x", "\\\\srv\\sh\\", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_within(c.key, c.base, WIN), c.within) << c.key << " in " << c.base;
  // A backslash is an ordinary character in a POSIX name.
  EXPECT_FALSE(path_within("/data\\a", "/data", POSIX));
}

// A root is its own parent, so a loop walking upwards must stop when the parent equals the path. A
// trailing separator gives an empty base name, and the parent is then the same path without it.
TEST(PathForms, JoinParentAndBaseName) {
  struct Case {
    PathStyle style;
    const char* path;
    const char* parent;
    const char* base;
  } cases[] = {
      {POSIX, "/a/b", "/a", "b"},
      {POSIX, "/a", "/", "a"},
      {POSIX, "/", "/", ""},
      {POSIX, "a", ".", "a"},
      {POSIX, "/a/b/", "/a/b", ""},
      {WIN, "C:\\a\\b", "C:\\a", "b"},
      {WIN, "C:\\a", "C:\\", "a"},
      {WIN, "C:\\", "C:\\", ""},
      {WIN, "C:x", "C:", "x"},
      {WIN, "\\\\srv\\sh\\x", "\\\\srv\\sh\\", "x"},
      {WIN, "Z:/tmp/x", "Z:/tmp", "x"},
      {WIN, "a", ".", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_path(c.path, c.style), c.parent) << c.path;
    EXPECT_EQ(base_name(c.path, c.style), c.base) << c.path;
  }
  EXPECT_EQ(join_path("C:\\a", "b/c", WIN), "C:\\a\\b\\c");
  EXPECT_EQ(join_path("C:\\", "b", WIN), "C:\\b");
  // No separator is inserted after a bare drive: "C:\b" would mean the drive's root instead of its
  // current directory.
  EXPECT_EQ(join_path("C:", "b", WIN), "C:b");
  EXPECT_EQ(join_path("/a", "b\\c", POSIX), "/a/b\\c");
  EXPECT_EQ(join_path("/", "b", POSIX), "/b");
}

TEST(StateDirectory, DefaultRules) {
  EnvGuard env;
  // This variable outranks the others, so it must be unset before the defaults can show.
  env.set("PELLOR_TESSEL_HOME", nullptr);
  if (host_path_style() == PathStyle::Windows) {
    env.set("USERPROFILE", "C:\\Users\\u");
    env.set("LOCALAPPDATA", nullptr);
    EXPECT_EQ(default_state_dir(), "C:\\Users\\u\\AppData\\Local\\Pellor\\Tessel");
    env.set("LOCALAPPDATA", "D:\\Local");
    EXPECT_EQ(default_state_dir(), "D:\\Local\\Pellor\\Tessel");
    // The override is the whole state directory: "~" is expanded, but no product subdirectory is
    // appended, unlike with LOCALAPPDATA.
    env.set("PELLOR_TESSEL_HOME", "~/custom");
    EXPECT_EQ(default_state_dir(), "C:\\Users\\u/custom");
    return;
  }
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

// Sources are added from weakest to strongest and left in place, so each later check proves
// precedence: shipped keyring, file in the state directory, environment variable, then explicit
// argument.
TEST(StateDirectory, KeyringResolutionOrder) {
  testing::TempDir dir;
  EnvGuard env;
  env.set("PELLOR_TESSEL_KEYRING", nullptr);
  const std::string state = dir / "state";
  // Nothing in the state directory: the shipped keyring; and resolving creates nothing.
  EXPECT_EQ(resolve_keyring_path(state, std::nullopt), bundled_keyring_path());
  // Resolving is a pure lookup; it must not create the state directory as a side effect.
  EXPECT_FALSE(platform::lexists(state));
  // A directory named like the keyring is ignored.
  const std::string local = join_path(state, "trusted_keys.json");
  platform::make_directories(local);
  EXPECT_EQ(resolve_keyring_path(state, std::nullopt), bundled_keyring_path());
  // The directory must go first, because the file written next takes the same name.
  platform::remove_tree(local);
  testing::write_file(local, "{}");
  EXPECT_EQ(resolve_keyring_path(state, std::nullopt), local);
  // The expected paths go through absolute_path because on Windows a rooted path gains the current
  // drive.
  const std::string env_ring = absolute_path("/env/ring.json");
  const std::string cli_ring = absolute_path("/cli/ring.json");
  env.set("PELLOR_TESSEL_KEYRING", env_ring.c_str());
  EXPECT_EQ(resolve_keyring_path(state, std::nullopt), env_ring);
  EXPECT_EQ(resolve_keyring_path(state, cli_ring), cli_ring);
}

TEST(StateDirectory, ShippedKeyringIsFoundFromTheBuildTree) {
  const std::string path = bundled_keyring_path();
  // Needs the real keyring on disk, so this also fails when the lookup returns a well-formed path
  // to nothing.
  EXPECT_TRUE(platform::lexists(path)) << path;
}

}  // namespace
}  // namespace pellor_tessel
