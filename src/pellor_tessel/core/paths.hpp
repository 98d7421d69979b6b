// Path forms shared by the scanner, the watch and the vault (absolute form, path key,
// containment), and the state-directory layout with keyring resolution.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellor_tessel {

// Expands a leading "~" (alone or followed by a separator) to the user's home.
std::string expand_user(const std::string& path);
// Lexical normalisation: repeated separators collapsed, "." dropped, ".." removes the
// component before it, trailing separators dropped. Never touches the file system.
std::string normalize_lexically(const std::string& path);
// Absolute form: "~" expanded, made absolute against the current directory, normalised.
std::string absolute_path(const std::string& path);
// Absolute form with "~" expanded but without lexical normalisation ("..", links kept).
std::string absolute_unnormalized(const std::string& path);
// Path key: decides equality, containment, duplicates and order (Windows: lower-cased with
// backslashes; elsewhere the absolute form unchanged).
std::string path_key(const std::string& path);
// Case-normalised form used only for sorting results.
std::string case_normalized(const std::string& path);
// Whether key lies within base_key (component-wise; equal counts as within).
bool path_within(const std::string& key, const std::string& base_key);
// Joins two path parts with one separator.
std::string join_path(const std::string& base, const std::string& name);
// The parent directory of an absolute path ("/" for "/x").
std::string parent_path(const std::string& path);
// The last component.
std::string base_name(const std::string& path);

// The platform default state directory (PELLOR_TESSEL_HOME, else the platform rule).
std::string default_state_dir();
// The keyring shipped with the program (installed prefix first, then the source tree).
std::string bundled_keyring_path();
// The keyring for a command: --keyring, PELLOR_TESSEL_KEYRING, the state directory's
// trusted_keys.json when it is a regular file, else the shipped keyring.
std::string resolve_keyring_path(const std::string& state_dir,
                                 const std::optional<std::string>& explicit_path);

std::string feed_document_path(const std::string& state_dir);
std::string feed_state_path(const std::string& state_dir);
std::string feed_lock_path(const std::string& state_dir);
std::string quarantine_entries_dir(const std::string& state_dir);

}  // namespace pellor_tessel
