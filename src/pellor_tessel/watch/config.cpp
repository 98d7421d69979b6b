/*
 * Validates the settings of a watch, reduces the requested roots to a distinct set, takes the lock
 * on the state directory, and renders a run's counters and summary as JSON. WatchConfig checks the
 * numbers and that a root was given, without touching the disk; normalize_watch_roots and
 * state_directory_spellings then work on the file system. Both compare path keys rather than raw
 * paths, and resolve links where spelling alone could hide that two paths meet.
 */
#include "pellor_tessel/watch/config.hpp"

#include <algorithm>
#include <optional>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/state_folder.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/platform/watch_listing.hpp"

namespace pellor_tessel::watch {
namespace {

// Written so that NaN fails: every comparison with NaN is false.
bool within(double value, double low, double high) {
  return value >= low && value <= high;
}

// Counts the bytes that are not UTF-8 continuation bytes (those of the form 10xxxxxx): "é", stored
// as C3 A9, gives 1 and not 2.
std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

// The path with every link resolved, or nothing when it cannot be resolved.
std::optional<std::string> resolved(const std::string& path) {
  try {
    return platform::resolve_path(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The names that lead from base down to path (both absolute), or nothing when path does not
// lie within base.
std::optional<std::vector<std::string>> names_below(const std::string& path,
                                                    const std::string& base) {
  const std::string base_key = path_key(base);
  // This test also makes the loop below end, since climbing from a path inside base must reach
  // base. Equal paths give an empty list, which still counts as lying within.
  if (!path_within(path_key(path), base_key)) return std::nullopt;
  std::vector<std::string> names;
  for (std::string at = path; path_key(at) != base_key; at = parent_path(at))
    names.push_back(base_name(at));
  // The climb gathers names from the innermost outwards, so they are turned round here: /a/b/c
  // below /a gathers c, b and returns b, c.
  return std::vector<std::string>(names.rbegin(), names.rend());
}

}  // namespace

std::string_view to_text(WatchBackend backend) {
  switch (backend) {
    case WatchBackend::Auto:
      return "auto";
    case WatchBackend::Native:
      return "native";
    case WatchBackend::Polling:
      return "polling";
  }
  return "auto";
}

// The match is exact, so "Auto" is refused. A new enumerator must be added to this list as well as
// to to_text.
WatchBackend parse_watch_backend(std::string_view text) {
  for (const WatchBackend backend :
       {WatchBackend::Auto, WatchBackend::Native, WatchBackend::Polling})
    if (text == to_text(backend)) return backend;
  throw WatchError("watch backend must be auto, native, or polling");
}

std::string_view active_backend_text(std::optional<WatchBackend> active) {
  return active ? to_text(*active) : "not-started";
}

// The first failed check decides the message: a debounce of 0 with no roots reports the debounce.
// Whether the roots exist is left to normalize_watch_roots.
WatchConfig::WatchConfig(WatchSettings settings) : s_(std::move(settings)) {
  if (!within(s_.debounce_seconds, 0.05, 30))
    throw WatchError("debounce_seconds must be between 0.05 and 30");
  if (!within(s_.poll_seconds, 0.05, 60))
    throw WatchError("poll_seconds must be between 0.05 and 60");
  if (!within(s_.reconcile_seconds, 0.1, 86400))
    throw WatchError("reconcile_seconds must be between 0.1 and 86400");
  if (s_.event_queue_size < 16 || s_.event_queue_size > 1000000)
    throw WatchError("event_queue_size must be between 16 and 1000000");
  if (!within(s_.heartbeat_seconds, 0.1, 3600))
    throw WatchError("heartbeat_seconds must be between 0.1 and 3600");
  if (s_.roots.empty()) throw WatchError("at least one watch directory is required");
}

std::vector<WatchRoot> normalize_watch_roots(const std::vector<std::string>& roots,
                                             const std::string& state_dir) {
  const std::string state_key = path_key(state_dir);
  std::vector<WatchRoot> candidates;
  for (const std::string& requested : roots) {
    WatchRoot root;
    root.path = absolute_path(requested);
    root.key = path_key(root.path);
    if (path_within(root.key, state_key))
      throw WatchError("watch root is inside the excluded state directory: " + root.path);
    platform::FileStatus st;
    try {
      // lstat describes a link itself and not its target; a call that followed links would leave
      // the link test below nothing to find.
      st = platform::lstat(root.path);
    } catch (const std::system_error& e) {
      throw WatchError("watch root is not accessible: " + root.path + ": " +
                       platform::describe_error(e.code().value()));
    }
    if (st.is_link())
      throw WatchError("watch root must not be a symlink or reparse point: " + root.path);
    if (!st.is_directory())
      throw WatchError("watch root must be an existing directory: " + root.path);
    // The root itself is no link by now, but one of its parents may be: with /x linking to the
    // state directory, /x/sub passes the spelling test above and is caught here.
    if (const auto real_root = resolved(root.path), real_state = resolved(state_dir);
        real_root && real_state && path_within(path_key(*real_root), path_key(*real_state)))
      throw WatchError("watch root is inside the excluded state directory: " + root.path);
    root.device = st.device;
    root.inode = st.inode;
    root.birth_ns = platform::birth_time_ns(root.path);
    candidates.push_back(std::move(root));
  }
  // An outer directory's key is shorter than the keys below it, which puts it first. The sort is
  // stable, so of two roots with equal keys the one given first is the spelling kept.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const WatchRoot& a, const WatchRoot& b) {
                     const std::size_t la = code_points(a.key), lb = code_points(b.key);
                     if (la != lb) return la < lb;
                     return a.key < b.key;  // byte order of UTF-8 is code-point order
                   });
  std::vector<WatchRoot> retained;
  for (WatchRoot& candidate : candidates) {
    // Testing against the kept roots alone is enough: whatever lies in a dropped root also lies in
    // the root that caused the drop. /a/b/c, /a and /a/b sort to /a, /a/b, /a/b/c and leave only
    // /a.
    const bool nested = std::any_of(retained.begin(), retained.end(), [&](const WatchRoot& kept) {
      return path_within(candidate.key, kept.key);
    });
    if (!nested) retained.push_back(std::move(candidate));
  }
  // The first candidate is always kept, so this happens only for an empty list of roots.
  if (retained.empty()) throw WatchError("no distinct watch directory remains after normalization");
  return retained;
}

std::vector<std::string> state_directory_spellings(const std::vector<std::string>& roots,
                                                   const std::string& state_dir) {
  std::vector<std::string> spellings{absolute_path(state_dir)};
  // Compares keys, so two spellings with one key are listed once, in the form that came first.
  auto add = [&](const std::string& spelled) {
    const std::string key = path_key(spelled);
    if (std::none_of(spellings.begin(), spellings.end(),
                     [&](const std::string& known) { return path_key(known) == key; }))
      spellings.push_back(spelled);
  };
  const auto real_state = resolved(state_dir);
  if (!real_state) return spellings;
  for (const std::string& requested : roots) {
    std::string spelled;
    try {
      spelled = absolute_path(requested);
    } catch (const std::exception&) {
      continue;  // normalising the roots reports it
    }
    const auto real_root = resolved(spelled);
    if (!real_root) continue;
    // A root that lies within the state directory under another spelling is itself one.
    if (names_below(*real_root, *real_state)) {
      add(spelled);
      continue;
    }
    // The opposite case, where the state directory lies in this root. With /w linking to /data,
    // the root /w/app and the state in /data/app/state, the only name between them is state, and
    // the spelling added is /w/app/state.
    const auto names = names_below(*real_state, *real_root);
    if (!names) continue;
    for (const std::string& name : *names) spelled = join_path(spelled, name);
    add(spelled);
  }
  return spellings;
}

std::string watch_lock_path(const std::string& state_dir) {
  return join_path(join_path(state_dir, "status"), ".watch.lock");
}

// Uses the folder and file name that watch_lock_path spells too; the two must change together, or
// that path would no longer be the locked file.
FileLock watch_lock(const std::string& state_dir) {
  std::optional<FileLock> lock = StateFolder(state_dir, "status").try_lock(".watch.lock");
  if (!lock) throw WatchError("another foreground watch session is using this state directory");
  return std::move(*lock);
}

json::Value watch_policy(bool quarantine_requested) {
  return json::Value{
      {"product", "Pellor Antivirus"},
      {"engine", "Pellor Tessel"},
      {"mode", "foreground-post-change-protection"},
      {"real_time_protection", false},
      {"pre_access_enforcement", false},
      {"background_service", false},
      {"kernel_or_os_access_mediation", false},
      {"primary_antivirus", false},
      {"existing_protection_must_remain_active", true},
      {"automatic_provider_changes", false},
      {"quarantine_requested", quarantine_requested},
      {"quarantine_requires_explicit_flag", true},
      {"no_match_meaning", "no configured rule matches in completed scans only"},
  };
}

// WatchSummary::to_json nests this object under "stats", where WatchEvidenceSink looks for it in a
// summary, so a renamed key also changes the counters in the health file.
json::Value WatchStats::to_json() const {
  return json::Value{
      {"events_received", events_received},
      {"events_debounced", events_debounced},
      {"events_excluded", events_excluded},
      {"events_outside_scope", events_outside_scope},
      {"events_cross_filesystem", events_cross_filesystem},
      {"events_superseded", events_superseded},
      {"events_dropped", events_dropped},
      {"scan_batches", scan_batches},
      {"files_hashed", files_hashed},
      {"bytes_hashed", bytes_hashed},
      {"findings", findings},
      {"issues", issues},
      {"quarantine_completed", quarantine_completed},
      {"quarantine_partial", quarantine_partial},
      {"quarantine_failed", quarantine_failed},
      {"reconciliations", reconciliations},
      {"paths_left_unscanned", paths_left_unscanned},
  };
}

// The order is the rule: an interrupted run with 3 findings reports "interrupted", and its
// findings show only in the counters.
std::string WatchSummary::outcome() const {
  if (interrupted) return "interrupted";
  if (operational_incomplete) return "incomplete";
  if (stats.findings > 0) return "configured_rule_matches_detected";
  return "no_configured_rule_matches";
}

// The outcome is worked out on each call from the current fields. An absent fallback reason is
// written as null, so the member is present either way.
json::Value WatchSummary::to_json() const {
  json::Array root_texts(roots.begin(), roots.end());
  json::Array issues;
  for (const HealthIssue& issue : health_issues)
    issues.push_back(json::Value{{"code", issue.code}, {"message", issue.message}});
  return json::Value{
      {"schema", "pellor.tessel.watch-summary.v1"},
      {"started_at", started_at},
      {"completed_at", completed_at},
      {"outcome", outcome()},
      {"backend_requested", to_text(backend_requested)},
      {"backend_active", active_backend_text(backend_active)},
      {"fallback_reason", fallback_reason ? json::Value(*fallback_reason) : json::Value()},
      {"roots", json::Value(std::move(root_texts))},
      {"interrupted", interrupted},
      {"operational_incomplete", operational_incomplete},
      {"stats", stats.to_json()},
      {"health_issues", json::Value(std::move(issues))},
      {"policy", watch_policy(quarantine_requested)},
  };
}

}  // namespace pellor_tessel::watch
