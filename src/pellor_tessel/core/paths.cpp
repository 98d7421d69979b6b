/*
 * Works on paths as text: finds the root of a path, expands "~", makes a path absolute, normalises
 * it and derives the key by which two paths are compared. path_key runs the whole chain:
 * absolute_unnormalized, then normalize_lexically, then key_of_absolute. root_length underlies
 * most steps, since ".." handling, parent_path and base_name must not cut into the root. The
 * functions at the end build on these to choose the state directory, the keyring and the files
 * below the state directory.
 */
#include "pellor_tessel/core/paths.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel {

namespace {

bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

char separator(PathStyle style) {
  return style == PathStyle::Windows ? '\\' : '/';
}

bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Independent of the locale, unlike std::tolower, so keys do not change with the user's settings.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string backslashes(std::string text) {
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

// End of the component that starts at pos (the next separator, or the end).
std::size_t component_end(std::string_view path, std::size_t pos) {
  while (pos < path.size() && !is_separator(path[pos], PathStyle::Windows)) ++pos;
  return pos;
}

// "server\share\" of a UNC path, starting at pos; the trailing separator included when there.
std::size_t share_root_end(std::string_view path, std::size_t pos) {
  // For "\\srv\share\x" with pos 2 the server ends at 5 and the share at 11, so the root is 12
  // long and "x" is the first component. With no share part the whole path counts as root.
  const std::size_t server_end = component_end(path, pos);
  if (server_end >= path.size()) return path.size();
  const std::size_t share_end = component_end(path, server_end + 1);
  return share_end < path.size() ? share_end + 1 : share_end;
}

// The double separator is tested before the single one, or "\\srv\share" would count as a path
// with root "\". Without a double separator, "C:\x" gives 3, "C:x" gives 2, "\x" gives 1 and "x"
// gives 0.
std::size_t windows_root_length(std::string_view p) {
  const auto sep = [](char c) { return c == '/' || c == '\\'; };
  const std::size_t n = p.size();
  if (n >= 2 && sep(p[0]) && sep(p[1])) {
    if (n >= 4 && (p[2] == '?' || p[2] == '.') && sep(p[3])) {
      // Long-path and device forms: "\\?\C:\", "\\?\UNC\server\share\", "\\.\pipe\".
      if (n >= 8 && ascii_iequal(p.substr(4, 3), "UNC") && sep(p[7])) return share_root_end(p, 8);
      // "\\?\C:\x" has a root of 7, "\\?\C:" one of 6.
      if (n >= 6 && is_drive_letter(p[4]) && p[5] == ':') return n >= 7 && sep(p[6]) ? 7 : 6;
      // Any other name after the prefix belongs to the root along with its separator: "\\.\pipe\x"
      // gives 9.
      const std::size_t end = component_end(p, 4);
      return end < n ? end + 1 : end;
    }
    return share_root_end(p, 2);
  }
  if (n >= 2 && is_drive_letter(p[0]) && p[1] == ':') return n >= 3 && sep(p[2]) ? 3 : 2;
  if (n >= 1 && sep(p[0])) return 1;
  return 0;
}

// The root in its canonical spelling: backslashes, and a share root always ending in one.
std::string windows_root(std::string_view path, std::size_t length) {
  std::string root = backslashes(std::string(path.substr(0, length)));
  // "\\srv\share" and "\\srv\share\" thus normalise to the same text and get the same key. "C:"
  // has only two characters and stays as it is, because "C:\" would mean another place.
  if (root.size() > 2 && root[0] == '\\' && root[1] == '\\' && root.back() != '\\') root += '\\';
  return root;
}

// A root that names a location by itself (not relative to a current directory or drive).
bool root_is_absolute(std::string_view root, PathStyle style) {
  if (style == PathStyle::Posix) return !root.empty();
  // "C:\" qualifies. "C:" ends in a colon and "\" has only one character; both still depend on the
  // current drive or directory.
  return root.size() > 1 && is_separator(root.back(), style);
}

// Simple lower-case mapping of every character; bytes that are not UTF-8 stay as they are.
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out += ascii_lower(static_cast<char>(byte));
      ++pos;
      continue;
    }
    // Each character is mapped on its own, and its lower-case form may take a different number of
    // bytes, so the text cannot be changed in place.
    const auto decoded = text::decode_utf8(text, pos);
    if (!decoded) {
      // Exactly one byte is copied and skipped, so decoding resumes at the very next byte and
      // names with invalid UTF-8 keep their distinct keys.
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(
                               static_cast<utf8proc_int32_t>(decoded->code_point))));
    pos += decoded->length;
  }
  return out;
}

}  // namespace

PathStyle host_path_style() {
  // The system name is asked for once, on the first call; later calls reuse the result.
  static const PathStyle style =
      platform::system_name() == "Windows" ? PathStyle::Windows : PathStyle::Posix;
  return style;
}

std::size_t root_length(std::string_view path, PathStyle style) {
  if (style == PathStyle::Windows) return windows_root_length(path);
  // Only the first slash is root. In "//x" the second one is an ordinary repeated separator, which
  // normalize_lexically collapses.
  return !path.empty() && path[0] == '/' ? 1 : 0;
}

std::string expand_user(const std::string& path, const std::string& home, PathStyle style) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() == 1) return home;
  if (!is_separator(path[1], style)) {
    // "~user" forms are left as typed, like a shell that does not know the user.
    return path;
  }
  std::string base = home;
  // Trailing separators of home go, because the rest of the path brings its own: "/home/u/" and
  // "~/x" give "/home/u/x". The lower limit keeps a root such as "/" or "C:\" whole.
  while (base.size() > std::max<std::size_t>(1, root_length(base, style)) &&
         is_separator(base.back(), style))
    base.pop_back();
  // Home is a root here, so the separator after "~" is dropped instead: "/" and "~/x" give "/x",
  // not "//x".
  if (!base.empty() && is_separator(base.back(), style)) return base + path.substr(2);
  return base + path.substr(1);
}

std::string normalize_lexically(const std::string& path, PathStyle style) {
  if (path.empty()) return ".";
  const std::size_t root_len = root_length(path, style);
  const std::string root =
      style == PathStyle::Windows ? windows_root(path, root_len) : path.substr(0, root_len);
  const bool absolute = root_is_absolute(root, style);
  // Stack of the components kept so far. The views point into path, so nothing is copied until the
  // result is put together.
  std::vector<std::string_view> parts;
  const std::string_view view(path);
  std::size_t i = root_len;
  while (i < view.size()) {
    while (i < view.size() && is_separator(view[i], style)) ++i;
    std::size_t j = i;
    while (j < view.size() && !is_separator(view[j], style)) ++j;
    // Empty when the path ends in separators; nothing is added then.
    if (j > i) {
      const std::string_view part = view.substr(i, j - i);
      if (part == ".") {
      } else if (part == "..") {
        // A ".." already on the stack cannot be cancelled by another: "../.." must stay two levels
        // up.
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else if (!absolute) {
          // In a relative path the surplus ".." is kept, so "a/../../b" becomes "../b". Under an
          // absolute root it is dropped: "/../x" becomes "/x".
          parts.push_back(part);
        }
      } else {
        parts.push_back(part);
      }
    }
    i = j;
  }
  // The first component follows the root without an added separator: "/" and "C:\" end in one, and
  // "C:x" must not turn into "C:\x".
  std::string out = root;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += separator(style);
    out += parts[k];
  }
  // Everything cancelled out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

// cwd must not be empty, as its last character is read when a relative path is appended. The cases
// run from the most to the least complete root, and ".." is left in place because removing it as
// text can change the target when the component before it is a link.
std::string absolute_unnormalized(const std::string& path, const std::string& cwd,
                                  const std::string& home, PathStyle style) {
  std::string p = expand_user(path, home, style);
  const std::size_t root_len = root_length(p, style);
  if (root_is_absolute(std::string_view(p).substr(0, root_len), style)) return p;
  if (style == PathStyle::Windows && root_len == 1) {
    // "\x": the root of the current drive or share.
    std::string cwd_root = cwd.substr(0, root_length(cwd, style));
    while (!cwd_root.empty() && is_separator(cwd_root.back(), style)) cwd_root.pop_back();
    // p begins with its own separator, hence the trimming above: "C:\a" and "\x" give "C:\x".
    return cwd_root + p;
  }
  std::string rest = p;
  if (style == PathStyle::Windows && root_len == 2) {
    // "D:x": relative to the current directory when that is on D:, else to D:'s root.
    const bool same_drive =
        root_length(cwd, style) == 3 && cwd[1] == ':' && ascii_lower(cwd[0]) == ascii_lower(p[0]);
    // With the current directory on C:, "D:x" becomes "D:\x".
    if (!same_drive) return p.substr(0, 2) + separator(style) + p.substr(2);
    // With the current directory "D:\a", "D:x" leaves "x" and ends up as "D:\a\x".
    rest = p.substr(2);
  }
  // Reached with an empty path, or with a bare "D:" while the current directory is on D:.
  if (rest.empty()) return cwd;
  return is_separator(cwd.back(), style) ? cwd + rest : cwd + separator(style) + rest;
}

std::string key_of_absolute(const std::string& absolute, PathStyle style) {
  // Normalising first means that the prefix tests below need to look for backslashes only.
  // "\\?\UNC\srv\share\x" then becomes "\\srv\share\x", and "\\?\C:\x" becomes "C:\x"; other
  // device names keep their prefix.
  std::string normal = normalize_lexically(absolute, style);
  if (style == PathStyle::Posix) return normal;
  if (normal.size() >= 4 && normal[0] == '\\' && normal[1] == '\\' &&
      (normal[2] == '?' || normal[2] == '.') && normal[3] == '\\') {
    // The long-path spelling of a drive or share names the same file as the short one.
    if (normal.size() >= 8 && ascii_iequal(std::string_view(normal).substr(4, 4), "UNC\\"))
      normal = "\\\\" + normal.substr(8);
    else if (normal.size() >= 6 && is_drive_letter(normal[4]) && normal[5] == ':')
      normal = normal.substr(4);
  }
  return lower_case(normal);
}

std::string case_normalized(const std::string& path, PathStyle style) {
  if (style == PathStyle::Posix) return path;
  // Repeated separators and ".." remain, so two spellings of one file can still differ here.
  return lower_case(backslashes(path));
}

// Compares bytes, so both arguments must be keys made with the same style. A shared prefix is not
// enough: "/ab" starts with "/a", but the character after the prefix is "b" and not a separator,
// so it lies outside.
bool path_within(const std::string& key, const std::string& base_key, PathStyle style) {
  if (key.size() < base_key.size()) return false;
  if (key.compare(0, base_key.size(), base_key) != 0) return false;
  if (key.size() == base_key.size()) return true;
  // Such a base already ends in its separator; for "/" and "/x" the next character is "x", and the
  // test below would fail.
  if (!base_key.empty() && is_separator(base_key.back(), style)) return true;  // a root
  return is_separator(key[base_key.size()], style);
}

std::string join_path(const std::string& base, const std::string& name, PathStyle style) {
  if (style == PathStyle::Posix) {
    // Adding a separator to an empty base would turn a relative name into an absolute path.
    if (base.empty()) return name;
    if (base.back() == '/') return base + name;
    return base + "/" + name;
  }
  std::string tail = backslashes(name);
  if (base.empty()) return tail;
  if (is_separator(base.back(), style)) return base + tail;
  // A separator here would turn a path relative to the drive's current directory into one from its
  // root.
  if (base.size() == 2 && root_length(base, style) == 2) return base + tail;  // "C:" + "x"
  return base + "\\" + tail;
}

// Expects a path without trailing separators: "/a/b" gives "/a", but "/a/" gives "/a" as well, and
// base_name of it is empty.
std::string parent_path(const std::string& path, PathStyle style) {
  const std::size_t root_len = root_length(path, style);
  std::size_t sep = path.size();
  while (sep > root_len && !is_separator(path[sep - 1], style)) --sep;
  // Nothing but the root precedes the last component: "/a" gives "/", "C:x" gives "C:" and "a"
  // gives ".".
  if (sep <= root_len) return root_len ? path.substr(0, root_len) : ".";
  // Drop the separator itself (and any run of them) but never the root.
  std::size_t end = sep - 1;
  while (end > root_len && is_separator(path[end - 1], style)) --end;
  return path.substr(0, std::max(end, root_len));
}

std::string base_name(const std::string& path, PathStyle style) {
  const std::size_t root_len = root_length(path, style);
  std::size_t start = path.size();
  while (start > root_len && !is_separator(path[start - 1], style)) --start;
  return path.substr(std::max(start, root_len));
}

std::string expand_user(const std::string& path) {
  // Tested here too, so that the home directory is looked up only for paths that start with "~".
  if (path.empty() || path[0] != '~') return path;
  return expand_user(path, platform::home_directory(), host_path_style());
}

std::string normalize_lexically(const std::string& path) {
  return normalize_lexically(path, host_path_style());
}

std::string absolute_unnormalized(const std::string& path) {
  const PathStyle style = host_path_style();
  std::string expanded = expand_user(path);
  if (root_is_absolute(std::string_view(expanded).substr(0, root_length(expanded, style)), style))
    return expanded;
  // "~" was expanded above, so no home is passed; a "~user" form comes back from expand_user
  // before home is read. The current directory is asked for only once the path is known to need
  // it.
  return absolute_unnormalized(expanded, platform::current_directory(), "", style);
}

std::string absolute_path(const std::string& path) {
  return normalize_lexically(absolute_unnormalized(path));
}

std::string path_key(const std::string& path) {
  return key_of_absolute(absolute_path(path), host_path_style());
}

std::string case_normalized(const std::string& path) {
  return case_normalized(path, host_path_style());
}

bool path_within(const std::string& key, const std::string& base_key) {
  return path_within(key, base_key, host_path_style());
}

std::string join_path(const std::string& base, const std::string& name) {
  return join_path(base, name, host_path_style());
}

char path_separator() {
  return separator(host_path_style());
}

std::string parent_path(const std::string& path) {
  return parent_path(path, host_path_style());
}

std::string base_name(const std::string& path) {
  return base_name(path, host_path_style());
}

std::string default_state_dir() {
  // A relative value is taken from the current directory, and the platform rules below are not
  // consulted.
  if (auto home = platform::get_env("PELLOR_TESSEL_HOME")) return absolute_unnormalized(*home);
  const std::string system = platform::system_name();
  const std::string home = platform::home_directory();
  if (system == "Windows") {
    if (auto local = platform::get_env("LOCALAPPDATA")) return join_path(*local, "Pellor/Tessel");
    return join_path(home, "AppData/Local/Pellor/Tessel");
  }
  if (system == "Darwin") return join_path(home, "Library/Application Support/Pellor Tessel");
  if (auto xdg = platform::get_env("XDG_STATE_HOME")) return join_path(*xdg, "pellor-tessel");
  return join_path(home, ".local/state/pellor-tessel");
}

#ifndef PT_BUNDLED_DATA_DIR
#define PT_BUNDLED_DATA_DIR "../share/pellor-tessel/data"
#endif

// The keyring shipped with the program, located from the running executable alone
// (<prefix>/bin/pellor-tessel -> <prefix>/share/pellor-tessel/data/trusted_keys.json; on
// Windows data\trusted_keys.json beside the .exe). A development build (PT_SOURCE_DATA_DIR)
// falls back to the source tree's copy when the program is not installed.
std::string bundled_keyring_path() {
  // Declared outside the try block so that a development build can tell below whether the path was
  // worked out before an exception.
  std::string installed;
#ifdef PT_SOURCE_DATA_DIR
  // Only a development build has this handler; elsewhere an exception from the platform calls
  // reaches the caller.
  try {
#endif
    std::string data_dir = parent_path(platform::executable_path());
    // Lexically: "..", then the folders below it.
    std::string relative = PT_BUNDLED_DATA_DIR;
    // Each leading "../" is one step up: "/usr/bin/pellor-tessel" starts at "/usr/bin", moves to
    // "/usr" and ends at "/usr/share/pellor-tessel/data", with no ".." left in the result.
    while (relative.rfind("../", 0) == 0) {
      data_dir = parent_path(data_dir);
      relative.erase(0, 3);
    }
    installed = join_path(join_path(data_dir, relative), "trusted_keys.json");
#ifdef PT_SOURCE_DATA_DIR
    if (platform::lexists(installed)) return installed;
  } catch (const std::exception&) {
  }
  std::string source = join_path(PT_SOURCE_DATA_DIR, "trusted_keys.json");
  // When neither copy exists, the installed path is returned if it is known, so the caller may get
  // a path to a file that is not there.
  if (installed.empty() || platform::lexists(source)) return source;
#endif
  return installed;
}

std::string resolve_keyring_path(const std::string& state_dir,
                                 const std::optional<std::string>& explicit_path) {
  // Returned without a check that the file exists, so a mistyped path is not silently replaced by
  // another keyring. The same holds for the environment variable.
  if (explicit_path) return absolute_unnormalized(*explicit_path);
  if (auto env = platform::get_env("PELLOR_TESSEL_KEYRING")) return absolute_unnormalized(*env);
  std::string local = state_keyring_path(state_dir);
  // Links are followed (a link to a regular file counts) and a folder is passed over. Anything
  // else there, a FIFO or a socket, was meant as the keyring: it is taken, and the feed store
  // refuses to load it rather than trust the shipped keys in its place.
  try {
    // An exception from stat leads to the shipped keyring, just as a folder does.
    if (!platform::stat(local).is_directory()) return local;
  } catch (const std::exception&) {
  }
  return bundled_keyring_path();
}

std::string state_keyring_path(const std::string& state_dir) {
  return join_path(state_dir, "trusted_keys.json");
}

// This and the functions below only build names and create no folders. join_path turns the "/"
// inside them into "\" on Windows.
std::string feed_document_path(const std::string& state_dir) {
  return join_path(state_dir, "feed/current.json");
}
std::string feed_state_path(const std::string& state_dir) {
  return join_path(state_dir, "feed/state.json");
}
std::string feed_lock_path(const std::string& state_dir) {
  return join_path(state_dir, "feed/.update.lock");
}
std::string quarantine_entries_dir(const std::string& state_dir) {
  return join_path(state_dir, "quarantine/entries");
}

}  // namespace pellor_tessel
