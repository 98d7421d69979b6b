// Keeps a compiled literal search between runs, so a command does not prepare the same rules
// again. Derived data only: the entry is keyed by a digest of exactly what was compiled and of
// the engine (its version and the CPU features it compiled for), checked by a digest of its
// own content before use, and replaced atomically; anything absent, damaged or foreign reads as
// a miss and is rebuilt. Deleting it changes nothing but the time to start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellor_tessel::scan {

class MatcherCache {
 public:
  // The cache file inside directory (created when missing); an empty directory disables it.
  explicit MatcherCache(const std::string& directory);
  bool enabled() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // The bytes stored under key, or nothing when the file is absent, unreadable, damaged or
  // holds another key. Never throws.
  std::optional<std::string> load(std::string_view key) const;
  // Stores bytes under key, replacing the file atomically (mode 0600). Failures are ignored:
  // the cache only saves time.
  void store(std::string_view key, std::string_view bytes) const noexcept;

 private:
  std::string path_;
};

// The name of the cache file inside its directory.
inline constexpr const char* MATCHER_CACHE_FILE = "literal-matcher.cache";

// The directory of derived, rebuildable data inside a state directory.
inline std::string matcher_cache_directory(const std::string& state_dir) {
  return state_dir + "/cache";
}

}  // namespace pellor_tessel::scan
