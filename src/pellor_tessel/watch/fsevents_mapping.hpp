// What the native macOS watch makes of an FSEvents event: the meaning of its flags, and the
// path it reports (the real path, /private/var/... for /var/...) turned back into the spelling
// of the watch root it lies below. The flag bits are plain numbers here, so that all of this
// is ordinary code tested on every platform; watch/macos/ only feeds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellor_tessel/watch/event_queue.hpp"

namespace pellor_tessel::watch::fsevents {

// kFSEventStreamEventFlag* values.
inline constexpr uint32_t MUST_SCAN_SUB_DIRS = 0x00000001;
inline constexpr uint32_t USER_DROPPED = 0x00000002;
inline constexpr uint32_t KERNEL_DROPPED = 0x00000004;
inline constexpr uint32_t EVENT_IDS_WRAPPED = 0x00000008;
inline constexpr uint32_t HISTORY_DONE = 0x00000010;
inline constexpr uint32_t ROOT_CHANGED = 0x00000020;
inline constexpr uint32_t MOUNT = 0x00000040;
inline constexpr uint32_t UNMOUNT = 0x00000080;
inline constexpr uint32_t ITEM_CREATED = 0x00000100;
inline constexpr uint32_t ITEM_REMOVED = 0x00000200;
inline constexpr uint32_t ITEM_INODE_META_MOD = 0x00000400;
inline constexpr uint32_t ITEM_RENAMED = 0x00000800;
inline constexpr uint32_t ITEM_MODIFIED = 0x00001000;
inline constexpr uint32_t ITEM_FINDER_INFO_MOD = 0x00002000;
inline constexpr uint32_t ITEM_CHANGE_OWNER = 0x00004000;
inline constexpr uint32_t ITEM_XATTR_MOD = 0x00008000;
inline constexpr uint32_t ITEM_IS_FILE = 0x00010000;
inline constexpr uint32_t ITEM_IS_DIR = 0x00020000;
inline constexpr uint32_t ITEM_IS_SYMLINK = 0x00040000;
inline constexpr uint32_t OWN_EVENT = 0x00080000;
inline constexpr uint32_t ITEM_IS_HARDLINK = 0x00100000;
inline constexpr uint32_t ITEM_IS_LAST_HARDLINK = 0x00200000;
inline constexpr uint32_t ITEM_CLONED = 0x00400000;

// kFSEventStreamCreateFlag* values the native watch creates its streams with.
inline constexpr uint32_t CREATE_NO_DEFER = 0x00000002;
inline constexpr uint32_t CREATE_WATCH_ROOT = 0x00000004;
inline constexpr uint32_t CREATE_FILE_EVENTS = 0x00000010;

// What one event means for the watch.
struct EventMeaning {
  // The stream dropped events or folded them into "rescan this directory": what changed is
  // unknown, so the watch must stop fail-closed.
  bool events_lost = false;
  // The watched directory itself was moved, removed, unmounted or covered by a mount.
  bool root_gone = false;
  // The events to hand to the handler for the path, in order.
  std::vector<FileSystemEvent::Kind> kinds;
  bool is_directory = false;
};

// Reads one event's flags. FSEvents merges the flags of everything that happened to a path
// since the last delivery, so they cannot say whether a renamed path is the old name or the
// new one: exists_now (the path's status, taken when the event is handled) decides that.
// covers_root tells that the path is the watch root or one of its ancestors.
EventMeaning read_event(uint32_t flags, bool exists_now, bool covers_root);

// A watch root as the watch spells it and as FSEvents reports the paths below it.
struct RootForms {
  std::string spelling;                 // the absolute form the watch uses
  std::vector<std::string> real_forms;  // absolute paths with every link resolved
  bool case_insensitive = false;        // the root's volume ignores case
};

// The roots' real forms for a root spelled as given and resolved to real_path: the real path,
// and the same path below /System/Volumes/Data, where the system volume's firmlinks lead (the
// event stream may name either).
RootForms root_forms(const std::string& spelling, const std::string& real_path,
                     bool case_insensitive);

// The reported path in the root's spelling, or nothing when it lies below none of the root's
// real forms. Components are compared exactly, or ignoring case on a case-insensitive volume.
std::optional<std::string> to_root_spelling(const RootForms& root, std::string_view reported);

// Whether the reported path is the root itself or one of its ancestors, in any real form.
bool covers_root(const RootForms& root, std::string_view reported);

}  // namespace pellor_tessel::watch::fsevents
