#include "pellor_tessel/core/paths.hpp"

#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel {

std::string expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() == 1) return platform::home_directory();
  if (path[1] == '/') {
    std::string home = platform::home_directory();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/") return path.substr(1);
    return home + path.substr(1);
  }
  // "~user" forms are left as typed, like a shell that does not know the user.
  return path;
}

std::string normalize_lexically(const std::string& path) {
  if (path.empty()) return ".";
  const bool absolute = path[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view view(path);
  std::size_t i = 0;
  while (i < view.size()) {
    while (i < view.size() && view[i] == '/') ++i;
    std::size_t j = i;
    while (j < view.size() && view[j] != '/') ++j;
    if (j > i) {
      const std::string_view part = view.substr(i, j - i);
      if (part == ".") {
      } else if (part == "..") {
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
        } else if (!absolute) {
          parts.push_back(part);
        }
      } else {
        parts.push_back(part);
      }
    }
    i = j;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string absolute_unnormalized(const std::string& path) {
  std::string p = expand_user(path);
  if (!p.empty() && p[0] == '/') return p;
  std::string cwd = platform::current_directory();
  if (p.empty()) return cwd;
  if (cwd.back() != '/') cwd += '/';
  return cwd + p;
}

std::string absolute_path(const std::string& path) {
  return normalize_lexically(absolute_unnormalized(path));
}

std::string path_key(const std::string& path) {
  return absolute_path(path);
}

std::string case_normalized(const std::string& path) {
  return path;
}

bool path_within(const std::string& key, const std::string& base_key) {
  if (key.size() < base_key.size()) return false;
  if (key.compare(0, base_key.size(), base_key) != 0) return false;
  if (key.size() == base_key.size()) return true;
  if (!base_key.empty() && base_key.back() == '/') return true;  // base is the root
  return key[base_key.size()] == '/';
}

std::string join_path(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

std::string parent_path(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string default_state_dir() {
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

#ifndef PT_SOURCE_DATA_DIR
#define PT_SOURCE_DATA_DIR ""
#endif
#ifndef PT_INSTALL_DATA_SUBDIR
#define PT_INSTALL_DATA_SUBDIR "share/pellor-tessel"
#endif

std::string bundled_keyring_path() {
  std::string installed;
  try {
    // <prefix>/bin/pellor-tessel -> <prefix>/share/pellor-tessel/data/trusted_keys.json
    const std::string exe_dir = parent_path(platform::executable_path());
    installed = join_path(join_path(parent_path(exe_dir), PT_INSTALL_DATA_SUBDIR),
                          "data/trusted_keys.json");
    if (platform::lexists(installed)) return installed;
  } catch (const std::exception&) {
  }
  std::string source = join_path(PT_SOURCE_DATA_DIR, "trusted_keys.json");
  if (std::string(PT_SOURCE_DATA_DIR).size() && platform::lexists(source)) return source;
  return installed.empty() ? source : installed;
}

std::string resolve_keyring_path(const std::string& state_dir,
                                 const std::optional<std::string>& explicit_path) {
  if (explicit_path) return absolute_unnormalized(*explicit_path);
  if (auto env = platform::get_env("PELLOR_TESSEL_KEYRING")) return absolute_unnormalized(*env);
  std::string local = join_path(state_dir, "trusted_keys.json");
  try {
    if (platform::stat(local).is_regular()) return local;
  } catch (const std::exception&) {
  }
  return bundled_keyring_path();
}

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
