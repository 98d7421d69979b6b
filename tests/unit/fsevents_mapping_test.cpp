// The native macOS watch's reading of FSEvents flags and paths, checked on any system.
#include "pellor_tessel/watch/fsevents_mapping.hpp"

#include <gtest/gtest.h>

namespace pellor_tessel::watch::fsevents {
namespace {

using Kind = FileSystemEvent::Kind;
using Kinds = std::vector<Kind>;

TEST(FsEventsFlags, LossAndRootChangesStopTheWatch) {
  for (const uint32_t lost : {MUST_SCAN_SUB_DIRS, USER_DROPPED, KERNEL_DROPPED,
                              MUST_SCAN_SUB_DIRS | USER_DROPPED | ITEM_CREATED}) {
    const EventMeaning m = read_event(lost, true, false);
    EXPECT_TRUE(m.events_lost) << lost;
    EXPECT_TRUE(m.kinds.empty()) << lost;
  }
  EXPECT_TRUE(read_event(ROOT_CHANGED, false, true).root_gone);
  // A volume at or above the root comes or goes: the root is not what was watched any more.
  EXPECT_TRUE(read_event(UNMOUNT, false, true).root_gone);
  EXPECT_TRUE(read_event(MOUNT, true, true).root_gone);
  // One below the root is a directory whose contents appeared or vanished.
  const EventMeaning mounted = read_event(MOUNT, true, false);
  EXPECT_FALSE(mounted.root_gone);
  EXPECT_EQ(mounted.kinds, Kinds{Kind::Created});
  EXPECT_TRUE(mounted.is_directory);
  EXPECT_EQ(read_event(UNMOUNT, false, false).kinds, Kinds{Kind::Deleted});
}

TEST(FsEventsFlags, MergedItemFlagsBecomeEventsInOrder) {
  const struct {
    uint32_t flags;
    bool exists;
    Kinds kinds;
  } cases[] = {
      {ITEM_CREATED | ITEM_IS_FILE, true, {Kind::Created}},
      {ITEM_CREATED | ITEM_MODIFIED | ITEM_IS_FILE, true, {Kind::Created, Kind::Modified}},
      // Made and removed again before the delivery: still reported, so the loop records that
      // the path vanished before it could be scanned.
      {ITEM_CREATED | ITEM_MODIFIED | ITEM_REMOVED | ITEM_IS_FILE,
       false,
       {Kind::Created, Kind::Modified, Kind::Deleted}},
      // A rename names both paths alike: the one that is there now is the new name.
      {ITEM_RENAMED | ITEM_IS_FILE, true, {Kind::Moved}},
      {ITEM_RENAMED | ITEM_IS_FILE, false, {Kind::Deleted}},
      {ITEM_INODE_META_MOD, true, {Kind::Modified}},
      {ITEM_XATTR_MOD, true, {Kind::Modified}},
      {ITEM_CHANGE_OWNER, true, {Kind::Modified}},
      {ITEM_FINDER_INFO_MOD, true, {Kind::Modified}},
      {ITEM_CLONED | ITEM_IS_FILE, true, {Kind::Modified}},
      {ITEM_REMOVED | ITEM_IS_FILE, false, {Kind::Deleted}},
      // A path that is there with no item flag saying what happened is looked at anyway.
      {ITEM_IS_FILE, true, {Kind::Modified}},
      {ITEM_IS_FILE, false, {}},
      {HISTORY_DONE, true, {}},
      {EVENT_IDS_WRAPPED, true, {}},
  };
  for (const auto& c : cases) {
    const EventMeaning m = read_event(c.flags, c.exists, false);
    EXPECT_EQ(m.kinds, c.kinds) << std::hex << c.flags << " exists=" << c.exists;
    EXPECT_FALSE(m.events_lost || m.root_gone) << std::hex << c.flags;
  }
  EXPECT_TRUE(read_event(ITEM_CREATED | ITEM_IS_DIR, true, false).is_directory);
  EXPECT_FALSE(read_event(ITEM_CREATED | ITEM_IS_SYMLINK, true, false).is_directory);
}

TEST(FsEventsPaths, RealPathsGoBackToTheRootsSpelling) {
  const RootForms var = root_forms("/var/folders/x/T/root", "/private/var/folders/x/T/root", false);
  const struct {
    std::string_view reported;
    std::optional<std::string> spelled;
  } cases[] = {
      {"/private/var/folders/x/T/root/a/b.txt", "/var/folders/x/T/root/a/b.txt"},
      {"/private/var/folders/x/T/root", "/var/folders/x/T/root"},
      {"/private/var/folders/x/T/root/", "/var/folders/x/T/root"},
      {"/System/Volumes/Data/private/var/folders/x/T/root/c", "/var/folders/x/T/root/c"},
      {"/private/var/folders/x/T/rootless/c", std::nullopt},  // a sibling, not a child
      {"/private/var/folders/x/T", std::nullopt},
      {"/private/var/folders/x/T/ROOT/c", std::nullopt},  // case counts on this volume
      {"/var/folders/x/T/root/c", std::nullopt},          // never a spelling with a link in it
  };
  for (const auto& c : cases) EXPECT_EQ(to_root_spelling(var, c.reported), c.spelled) << c.reported;

  // Case-insensitive volume: the stream's case wins for the tail, the root keeps the user's.
  const RootForms home = root_forms("/Users/me/Downloads", "/Users/me/Downloads", true);
  EXPECT_EQ(to_root_spelling(home, "/users/ME/downloads/Übung/ä.pdf"),
            "/Users/me/Downloads/Übung/ä.pdf");
  EXPECT_EQ(to_root_spelling(home, "/System/Volumes/Data/Users/me/Downloads/x"),
            "/Users/me/Downloads/x");
  EXPECT_EQ(to_root_spelling(home, "/Users/me/Downloadsx"), std::nullopt);

  const RootForms data = root_forms("/Volumes/Data/x", "/System/Volumes/Data/x", false);
  EXPECT_EQ(data.real_forms, (std::vector<std::string>{"/System/Volumes/Data/x", "/x"}));
  EXPECT_EQ(root_forms("/", "/", false).real_forms, std::vector<std::string>{"/"});
  EXPECT_EQ(to_root_spelling(root_forms("/", "/", false), "/etc/hosts"), "/etc/hosts");
}

TEST(FsEventsPaths, TheRootAndItsAncestorsCoverIt) {
  const RootForms root = root_forms("/tmp/w", "/private/tmp/w", false);
  for (const char* above :
       {"/private/tmp/w", "/private/tmp", "/private", "/", "/System/Volumes/Data/private/tmp"})
    EXPECT_TRUE(covers_root(root, above)) << above;
  for (const char* other : {"/private/tmp/w/x", "/private/tmp/ww", "/tmp", "/private/var"})
    EXPECT_FALSE(covers_root(root, other)) << other;
}

}  // namespace
}  // namespace pellor_tessel::watch::fsevents
