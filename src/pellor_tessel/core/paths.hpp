// Path forms shared by the scanner, the watch and the vault (absolute form, path key,
// containment), and the state-directory layout with keyring resolution.
//
// Two sets of rules: POSIX paths ("/" only) and Windows paths (drive letters, UNC shares,
// "\\?\" long paths, "\" and "/" both separators, case-insensitive keys). Each form exists
// once with the rules passed in, so both sets are ordinary code tested on every system; the
// functions without a style use the running system's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellor_tessel {

enum class PathStyle { Posix, Windows };

// The rules of the running system: Windows on Windows, POSIX everywhere else.
PathStyle host_path_style();

// Expands a leading "~" (alone or followed by a separator) to home.
std::string expand_user(const std::string& path, const std::string& home, PathStyle style);
// Lexical normalisation: repeated separators collapsed, "." dropped, ".." removes the
// component before it (never the root), trailing separators dropped; on Windows every "/"
// becomes "\". Never touches the file system.
std::string normalize_lexically(const std::string& path, PathStyle style);
// The path made absolute against cwd (a relative path is appended to it; on Windows a path
// rooted without a drive takes cwd's drive or share, and "D:x" is taken from D:'s root unless
// cwd is on D:), "~" expanded, not normalised: an absolute path comes back as it was.
std::string absolute_unnormalized(const std::string& path, const std::string& cwd,
                                  const std::string& home, PathStyle style);
// The key of an absolute, normalised path: on Windows lower-cased with "\", and the "\\?\"
// long-path forms of a drive or share keyed as the drive or share itself.
std::string key_of_absolute(const std::string& absolute, PathStyle style);
// Case-normalised form used only for sorting results.
std::string case_normalized(const std::string& path, PathStyle style);
// Whether key lies within base_key (component-wise; equal counts as within). Keys on
// different Windows drives or shares never lie within each other.
bool path_within(const std::string& key, const std::string& base_key, PathStyle style);
// Joins two path parts with one separator (on Windows "/" in name becomes "\").
std::string join_path(const std::string& base, const std::string& name, PathStyle style);
// The parent directory; a root is its own parent, a bare name has ".".
std::string parent_path(const std::string& path, PathStyle style);
// The last component (empty for a root).
std::string base_name(const std::string& path, PathStyle style);
// Length of the root of the path ("/", "C:\", "\\server\share\", "\\?\C:\", ...); 0 when
// relative.
std::size_t root_length(std::string_view path, PathStyle style);

// The same forms with the running system's rules, home directory and current directory.
std::string expand_user(const std::string& path);
std::string normalize_lexically(const std::string& path);
// Absolute form: "~" expanded, made absolute against the current directory, normalised.
std::string absolute_path(const std::string& path);
// Absolute form with "~" expanded but without lexical normalisation ("..", links kept).
std::string absolute_unnormalized(const std::string& path);
// Path key: decides equality, containment, duplicates and order (Windows: lower-cased with
// backslashes; elsewhere the absolute form unchanged).
std::string path_key(const std::string& path);
std::string case_normalized(const std::string& path);
bool path_within(const std::string& key, const std::string& base_key);
std::string join_path(const std::string& base, const std::string& name);
// The separator join_path puts between components ("\" on Windows, "/" elsewhere).
char path_separator();
// The parent directory of an absolute path ("/" for "/x", "C:\" for "C:\x").
std::string parent_path(const std::string& path);
std::string base_name(const std::string& path);

// The platform default state directory (PELLOR_TESSEL_HOME, else the platform rule).
std::string default_state_dir();
// The keyring shipped with the program (installed prefix first, then the source tree).
std::string bundled_keyring_path();
// The keyring for a command: --keyring, PELLOR_TESSEL_KEYRING, the state directory's
// trusted_keys.json when it leads to anything but a folder, else the shipped keyring.
std::string resolve_keyring_path(const std::string& state_dir,
                                 const std::optional<std::string>& explicit_path);
// The state directory's own keyring, trusted_keys.json: an administrator's file, read only
// when it is a regular file (links followed); any other file there is refused when loaded.
std::string state_keyring_path(const std::string& state_dir);

std::string feed_document_path(const std::string& state_dir);
std::string feed_state_path(const std::string& state_dir);
std::string feed_lock_path(const std::string& state_dir);
std::string quarantine_entries_dir(const std::string& state_dir);

}  // namespace pellor_tessel
