/*
 * Runs one foreground watch from start to summary: it starts an observer, scans the roots in full,
 * then takes short turns that scan changed paths, send heartbeats and repeat the whole pass from
 * time to time. Observer threads reach the rest through handler_, which feeds queue_, while
 * scanning, quarantine and records happen on the thread that called run. Changed paths and whole
 * passes meet in scan_paths, which books counters in stats_ and raises operational_incomplete_
 * when something went unread. Health problems go through health_issue, and those found at the
 * start of a turn end the run. At the end the observer must be stopped before the counters are
 * settled, and the counters settled before the summary is built.
 */
#include "pellor_tessel/watch/watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/core/uuid.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/platform/watch_listing.hpp"
#include "pellor_tessel/scan/verdicts.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

namespace pellor_tessel::watch {
namespace {

constexpr std::size_t MAX_HEALTH_MESSAGE_CHARS = 500;
// An upper bound: a shorter reconcile interval also shortens the time between health checks.
constexpr double HEALTH_CHECK_SECONDS = 5.0;
// Both join limits keep a stuck observer thread from holding up the run; an observer still running
// after them is parked in retired_observers_ and ends in its destructor.
constexpr double START_JOIN_SECONDS = 5.0;
constexpr double STOP_JOIN_SECONDS = 10.0;

// Line breaks become blanks and the text is cut after 500 characters (never inside one).
std::string clean_message(const std::string& message) {
  std::string out;
  std::size_t chars = 0;
  for (const char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    // In UTF-8 a byte of the form 10xxxxxx continues a character, so just the other bytes are
    // counted. "é" is C3 A9 and counts once. The cut is tested at a leading byte, so the 500th
    // character still gets its trailing bytes.
    if ((c & 0xC0) != 0x80) {
      if (chars == MAX_HEALTH_MESSAGE_CHARS) break;
      ++chars;
    }
    out += (c == '\r' || c == '\n') ? ' ' : ch;
  }
  return out;
}

// The first test that matches wins, so the project's own errors are asked for first and give their
// class name; what no test recognises is called a runtime error.
std::string failure_kind(const std::exception& e) {
  if (const auto* own = dynamic_cast<const PellorTesselError*>(&e)) return own->class_name();
  // The same words as the front end's "unexpected failure" line.
  if (dynamic_cast<const std::system_error*>(&e)) return "system error";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
  return "runtime error";
}

json::Value text_array(const std::vector<std::string>& items) {
  return json::Value(json::Array(items.begin(), items.end()));
}

// A missing key becomes a JSON null, so the quarantine results keep the same keys whatever the
// entry holds.
json::Value member_or_null(const json::Value& object, const char* key) {
  const json::Value* found = object.find(key);
  return found ? *found : json::Value();
}

// What the scan had to leave out that a watch cannot vouch for ("symlinks_or_reparse_points=1,
// files_above_size_limit=2"), or "" when nothing was left out.
std::string coverage_gaps(const ScanStats& stats) {
  std::string details;
  const std::pair<const char*, uint64_t> gaps[] = {
      {"symlinks_or_reparse_points", stats.skipped_symlinks},
      {"special_files", stats.skipped_special},
      {"files_above_size_limit", stats.skipped_too_large}};
  for (const auto& [name, count] : gaps) {
    if (count == 0) continue;
    if (!details.empty()) details += ", ";
    details += std::string(name) + "=" + std::to_string(count);
  }
  return details;
}

// Events are left out by the patterns the scanner leaves out of the passes, unless the caller
// gave its own test.
WatcherOptions with_scanner_exclusions(const scan::Scanner& scanner, WatcherOptions options) {
  const scan::ExclusionSet& patterns = scanner.config().exclusions;
  // With no patterns and no test from the caller, excluded stays unset and the queue is later
  // built without a filter.
  if (!options.excluded && !patterns.empty())
    options.excluded = [&patterns](std::string_view relative, bool is_directory) {
      return patterns.excluded(relative, is_directory);
    };
  return options;
}

// Scans with the scanner, keeping the session's verdicts in memory: every batch records what
// it read, and a reusing pass keeps the verdicts of files whose evidence is unchanged. With
// every pass a full one, nothing is kept.
ScanFunction session_scan(const scan::Scanner& scanner, bool full_reconcile) {
  // Shared ownership ties the verdicts to the returned callable and its copies, so they last from
  // one scan to the next.
  std::shared_ptr<scan::VerdictMemory> verdicts;
  if (!full_reconcile) verdicts = std::make_shared<scan::VerdictMemory>();
  return [&scanner, verdicts](const std::vector<std::string>& paths, ScanKind kind) {
    scan::ScanContext context;
    context.verdicts = verdicts.get();
    // Only a reusing pass may take an earlier verdict instead of a read; changed paths and full
    // passes are asked for without reuse.
    context.reuse = kind == ScanKind::ReusingPass;
    context.whole_pass = kind != ScanKind::ChangedPaths;
    return scanner.scan(paths, context);
  };
}

}  // namespace

// Issues outrank findings: a scan with one finding and one unreadable file is "incomplete", since
// a match does not make up for what was not read.
std::string scan_outcome(const ScanResult& result) {
  if (!result.issues.empty()) return "incomplete";
  if (!result.findings.empty()) return "configured_rule_matches_detected";
  return "no_configured_rule_matches";
}

// The scan function keeps a reference to scanner, and the exclusion test one to its patterns, so
// the scanner must outlive the watcher.
ForegroundProtectionWatcher::ForegroundProtectionWatcher(const scan::Scanner& scanner,
                                                         const WatchConfig& config,
                                                         WatcherOptions options)
    : ForegroundProtectionWatcher(session_scan(scanner, config.full_reconcile()), config,
                                  with_scanner_exclusions(scanner, std::move(options))) {}

// Callbacks the caller left out get a default here, so that on_record_, the factories,
// health_check_ and clock_ can be called without a test. excluded_ and on_pass_ may stay empty and
// are tested before use; quarantine_ is filled in below when the configuration asks for it.
ForegroundProtectionWatcher::ForegroundProtectionWatcher(ScanFunction scan, WatchConfig config,
                                                         WatcherOptions options)
    : scan_(std::move(scan)),
      config_(std::move(config)),
      on_record_(options.on_record ? std::move(options.on_record)
                                   : RecordCallback([](const json::Value&) {})),
      native_factory_(options.native_observer_factory ? std::move(options.native_observer_factory)
                                                      : ObserverFactory(native_observer)),
      polling_factory_(options.polling_observer_factory
                           ? std::move(options.polling_observer_factory)
                           : ObserverFactory(polling_observer)),
      health_check_(options.health_check ? std::move(options.health_check) : HealthCheck([] {
        // No message means healthy, so without a check from the caller this test does not end a
        // run.
        return std::optional<std::string>();
      })),
      clock_(options.clock ? std::move(options.clock) : Clock(monotonic_seconds)),
      quarantine_(std::move(options.quarantine)),
      excluded_(std::move(options.excluded)),
      on_pass_(std::move(options.on_pass)) {
  // The parameters config and options were moved from above, so the body has to read the members
  // instead.
  roots_ = normalize_watch_roots(config_.roots(), config_.state_dir());
  pin_roots();
  if (!quarantine_ && config_.quarantine()) {
    // The roots as they are found now are the ones whose files quarantine may remove: links
    // above them are resolved here, once, for the whole run.
    auto held = std::make_shared<const vault::QuarantineRoots>(root_paths());
    // Installed only when the caller gave no quarantine function of its own; held is shared and
    // const, so the set of roots stays as it was at construction.
    quarantine_ = [held](const FileFinding& finding, const std::string& state_dir) {
      return vault::quarantine_finding(finding, state_dir, *held);
    };
  }
  PathFilter filter;
  if (excluded_)
    filter = [this](const std::string& path, bool is_directory) {
      // Captures this, so the watcher has to stay at its address as long as the queue lives.
      return excluded_by_pattern(path, is_directory);
    };
  // clock_ is copied, not moved: the queue's debounce times and the turns must be measured on the
  // same clock.
  queue_ = std::make_unique<DebouncedPathQueue>(
      state_directory_spellings(config_.roots(), config_.state_dir()), config_.debounce_seconds(),
      static_cast<std::size_t>(config_.event_queue_size()), clock_, std::move(filter));
  // The handler refers to the queue, so the queue is built first and must not be replaced while an
  // observer runs.
  handler_ = std::make_unique<WatchEventHandler>(*queue_);
  session_id_ = random_uuid();
}

ForegroundProtectionWatcher::~ForegroundProtectionWatcher() {
  // Each observer stops and joins its threads in its destructor, before the handler goes.
  observer_.reset();
  // Retired observers count too: one whose join timed out may still be delivering to handler_.
  retired_observers_.clear();
}

// Holds each root open for the watcher's lifetime. While a directory is held open, a POSIX file
// system does not give its inode number to another one, so a root deleted and made again shows a
// new number in roots_are_healthy. A root that cannot be opened is skipped, so root_pins_ may be
// shorter than roots_ and the two must not be matched by index.
void ForegroundProtectionWatcher::pin_roots() {
  for (const WatchRoot& root : roots_) {
    try {
      root_pins_.push_back(platform::open_directory_nofollow(root.path));
    } catch (const std::system_error&) {
      // Not held: the birth time and the observer still tell a replaced root.
    }
  }
}

std::vector<std::string> ForegroundProtectionWatcher::root_paths() const {
  std::vector<std::string> paths;
  for (const WatchRoot& root : roots_) paths.push_back(root.path);
  return paths;
}

void ForegroundProtectionWatcher::emit(const std::string& event, json::Object fields) {
  // Raised before use, so each record's number is one above that of the record before it.
  ++sequence_;
  json::Value record{{"schema", WATCH_EVENT_SCHEMA},
                     {"session_id", session_id_},
                     {"sequence", sequence_},
                     {"generated_at", format_utc()},
                     {"event", event}};
  for (json::Member& member : fields) record.set(member.key, std::move(member.value));
  on_record_(record);
}

// Updates the list, the counter and the incomplete flag before the record is emitted, so they hold
// even when on_record_ throws. It does not end the run; callers that must stop return a value that
// says so.
void ForegroundProtectionWatcher::health_issue(const std::string& code,
                                               const std::string& message) {
  const std::string cut = clean_message(message);
  health_issues_.push_back(HealthIssue{code, cut});
  ++stats_.issues;
  operational_incomplete_ = true;
  emit("health_issue", {{"code", code}, {"message", cut}});
}

json::Value ForegroundProtectionWatcher::stats_snapshot() const {
  json::Value stats = stats_.to_json();
  stats.set("events_received", queue_->events_received());
  stats.set("events_debounced", queue_->events_debounced());
  stats.set("events_excluded", queue_->events_excluded());
  // Adds the losses already booked in stats_ from clear_overflow to the queue's own count: 3
  // booked and 2 in the queue are reported as 5.
  stats.set("events_dropped", stats_.events_dropped + queue_->events_dropped());
  return stats;
}

// Compares path keys, not raw spellings, and returns the first root that holds the path, or null
// outside them. The pointer leads into roots_, which must therefore stay unchanged after
// construction.
const WatchRoot* ForegroundProtectionWatcher::scope_for(const std::string& path) const {
  const std::string key = path_key(path);
  for (const WatchRoot& root : roots_)
    if (path_within(key, root.key)) return &root;
  return nullptr;
}

// Tests a path against the patterns from the top down, relative to its root. For root /srv and
// path /srv/a/b/c.txt, names becomes c.txt, b, a, and the tests are "a", "a/b" and "a/b/c.txt",
// stopping at the first match. The root itself yields no names and is not excluded.
bool ForegroundProtectionWatcher::excluded_by_pattern(const std::string& path,
                                                      bool is_directory) const {
  const WatchRoot* root = scope_for(path);
  // A path outside the roots is let through here, so that scan_pending can count it as out of
  // scope.
  if (root == nullptr) return false;
  std::vector<std::string> names;  // from the path up to just below its root
  for (std::string at = path; path_key(at) != root->key;) {
    names.push_back(base_name(at));
    std::string up = parent_path(at);
    // At the top of the file system the parent is the path itself; without this test the walk
    // would not end.
    if (up == at) return false;
    at = std::move(up);
  }
  // An excluded directory hides everything below it, as in the passes, which never enter it.
  std::string relative;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!relative.empty()) relative += '/';
    relative += *it;
    const bool last = std::next(it) == names.rend();
    // Whatever has something below it is a directory, so the caller's is_directory applies to the
    // last name alone.
    if (excluded_(relative, last ? is_directory : true)) return true;
  }
  return false;
}

// Recognises the state directory by device and inode instead of by name, for the path itself and
// for the folders between it and its root. Without this, the watch's own writes seen under another
// name would be scanned as changes.
bool ForegroundProtectionWatcher::within_state_directory(const std::string& path,
                                                         const WatchRoot& root,
                                                         const platform::FileStatus& status) const {
  // run could not read the state directory's identity, so there is nothing to compare with.
  if (!state_identity_) return false;
  const auto is_state = [this](const platform::FileStatus& st) {
    return st.is_directory() && !st.is_link() && st.device == state_identity_->first &&
           st.inode == state_identity_->second;
  };
  if (is_state(status)) return true;
  // Climbs from the parent up to the root, leaving the root out: for root /srv and path /srv/a/b/c
  // it looks at /srv/a/b, then /srv/a. A folder that cannot be inspected is passed over and the
  // climb goes on.
  for (std::string at = parent_path(path); path_key(at) != root.key;) {
    if (const auto st = platform::try_lstat(at); st && is_state(*st)) return true;
    std::string up = parent_path(at);
    if (up == at) break;
    at = std::move(up);
  }
  return false;
}

void ForegroundProtectionWatcher::scan_pending_paths(std::vector<PendingPath> pending) {
  // Keys of the directories scanned as whole trees in this turn: a due path below one of
  // them was read by that scan after its last event.
  std::vector<std::string> scanned_trees;
  // Declared outside the try so the handler knows how far the loop came: with 10 paths and an
  // interrupt at index 3, 7 are booked as unscanned.
  std::size_t next = 0;
  try {
    for (; next < pending.size(); ++next) {
      platform::check_interrupt();
      const std::string key = path_key(pending[next].path);
      if (std::any_of(scanned_trees.begin(), scanned_trees.end(),
                      [&key](const std::string& tree) { return path_within(key, tree); })) {
        queue_->note_folded(1);
        continue;
      }
      // A tree is remembered only after its scan has returned, so a path is folded only into a
      // scan that was finished.
      if (scan_pending(pending[next]) == PendingFate::ScannedDirectory)
        scanned_trees.push_back(key);
    }
  } catch (const Interrupted&) {
    // The path in work (its batch emits no record) and those after it were never reported.
    unscanned_in_hand_ += pending.size() - next;
    throw;
  }
}

// Puts one due path through its tests in order: inside a root, still there, not in the state
// directory, on the root's file system. A path that fails one is counted or reported and not
// scanned.
ForegroundProtectionWatcher::PendingFate ForegroundProtectionWatcher::scan_pending(
    const PendingPath& pending) {
  const WatchRoot* root = scope_for(pending.path);
  if (root == nullptr) {
    ++stats_.events_outside_scope;
    return PendingFate::NotScanned;
  }
  const std::vector<std::string> triggers(pending.event_types.begin(), pending.event_types.end());
  int err = 0;
  const auto st = platform::try_lstat(pending.path, &err);
  if (!st) {
    // ENOENT means the path is gone, ENOTDIR that a folder above it has become something else.
    // Both are ordinary in a changing tree and are no health issue; another error leaves an
    // existing path unread and is one.
    if (err == ENOENT || err == ENOTDIR) {
      ++stats_.events_superseded;
      emit("event_superseded", {{"path", pending.path},
                                {"triggers", text_array(triggers)},
                                {"reason", "path_vanished_before_scan"}});
    } else {
      health_issue("watch_path_unreadable",
                   "cannot inspect " + pending.path + ": " + platform::describe_error(err));
    }
    return PendingFate::NotScanned;
  }
  // Reached under another spelling than any the queue knows (a bind mount): still evidence.
  if (within_state_directory(pending.path, *root, *st)) {
    queue_->note_excluded(1);
    return PendingFate::NotScanned;
  }
  // A device number of 0 on either side counts as unknown and skips the test instead of reporting
  // a false crossing.
  if (!config_.cross_filesystems() && root->device != 0 && st->device != 0 &&
      root->device != st->device) {
    ++stats_.events_cross_filesystem;
    health_issue("watch_cross_filesystem_skipped",
                 "event crossed the configured filesystem boundary: " + pending.path);
    return PendingFate::NotScanned;
  }
  // A link to a directory is handled as a single path, since nothing below it would be read.
  const bool tree = st->is_directory() && !st->is_link();
  // The tree scan reads every path below after the events pending for them, so one change
  // is not scanned (and its findings counted) twice.
  if (tree) queue_->fold_below(pending.path);
  // Runs after the folding, not before: an event that arrives while the tree is being read must
  // stay pending, because its file may have been read before the change.
  scan_paths({pending.path}, triggers, ScanKind::ChangedPaths);
  return tree ? PendingFate::ScannedDirectory : PendingFate::ScannedFile;
}

// Runs one batch and books it: scan, counters, health issue for what was left out, quarantine,
// then one scan_completed record that holds the results. Work done is counted before the interrupt
// test, so a batch cut short there still shows in the totals.
void ForegroundProtectionWatcher::scan_paths(const std::vector<std::string>& paths,
                                             const std::vector<std::string>& triggers,
                                             ScanKind kind) {
  const ScanResult result =
      kind == ScanKind::ChangedPaths ? scan_(paths, kind) : scan_pass(paths, kind);
  ++stats_.scan_batches;
  stats_.files_hashed += result.stats.files_hashed;
  stats_.bytes_hashed += result.stats.bytes_hashed;
  stats_.findings += result.findings.size();
  stats_.issues += result.issues.size();
  if (!result.issues.empty()) operational_incomplete_ = true;
  // An interrupt that arrived during the scan ends the batch without a record.
  platform::check_interrupt();

  const std::string gaps = coverage_gaps(result.stats);
  if (!gaps.empty())
    health_issue("scan_scope_incomplete", "one or more observed paths were not inspected: " + gaps);
  json::Array quarantine_results;
  // Asks the configuration, not whether quarantine_ is set, so a function given by the caller
  // stays unused unless quarantine was requested.
  if (config_.quarantine()) quarantine_results = quarantine_findings(result);
  // Paths left out make the outcome incomplete even when scan_outcome would report matches or
  // none.
  const std::string outcome = gaps.empty() ? scan_outcome(result) : "incomplete";
  emit("scan_completed", {{"triggers", text_array(triggers)},
                          {"outcome", outcome},
                          {"scan", result.to_json()},
                          {"quarantine", json::Value(std::move(quarantine_results))}});
}

ScanResult ForegroundProtectionWatcher::scan_pass(const std::vector<std::string>& paths,
                                                  ScanKind kind) {
  // Only whole passes come through here; scans of changed paths call scan_ directly and do not
  // signal on_pass_.
  if (!on_pass_) return scan_(paths, kind);
  // The display goes before anything about the pass is emitted, also when it is cut short.
  struct PassGuard {
    const PassCallback& on_pass;
    explicit PassGuard(const PassCallback& callback) : on_pass(callback) { on_pass(true); }
    // Runs on a normal return and when scan_ throws. Destructors are noexcept by default, so the
    // callback must not throw when given false: that would end the process.
    ~PassGuard() { on_pass(false); }
    // A copy would signal the end of the pass a second time.
    PassGuard(const PassGuard&) = delete;
    PassGuard& operator=(const PassGuard&) = delete;
  } guard(on_pass_);
  return scan_(paths, kind);
}

// Moves the findings one by one and turns each failure into a result of its own, so that one bad
// file does not keep the next from being moved. Partial, failed and unrecorded moves also count as
// issues and mark the run incomplete.
json::Array ForegroundProtectionWatcher::quarantine_findings(const ScanResult& result) {
  json::Array results;
  const auto failed = [&](const FileFinding& finding, const std::exception& e) {
    ++stats_.quarantine_failed;
    ++stats_.issues;
    operational_incomplete_ = true;
    results.push_back(json::Value{
        {"id", nullptr}, {"state", "failed"}, {"path", finding.path}, {"error", e.what()}});
  };
  // Findings inside one container share its path: the container is moved once, for the first.
  const std::string* previous = nullptr;
  for (const FileFinding& finding : result.findings) {
    // Stands before the try, so an interrupt leaves the loop instead of being booked as a failed
    // move.
    platform::check_interrupt();
    // Compares with the finding just before, so it relies on findings of one path standing next to
    // each other: A, A, B leads to two moves.
    if (previous && *previous == finding.path) continue;
    previous = &finding.path;
    try {
      const json::Value entry = quarantine_(finding, config_.state_dir());
      ++stats_.quarantine_completed;
      results.push_back(json::Value{{"id", member_or_null(entry, "id")},
                                    {"state", member_or_null(entry, "state")},
                                    {"original_path", member_or_null(entry, "original_path")},
                                    {"sha256", member_or_null(entry, "sha256")}});
    } catch (const QuarantinePartialError& e) {
      ++stats_.quarantine_partial;
      ++stats_.issues;
      operational_incomplete_ = true;
      results.push_back(
          json::Value{{"id", e.entry_id()}, {"state", "copy_only"}, {"error", e.what()}});
    } catch (const vault::QuarantineUnrecordedError& e) {
      // Moved into its entry, which could not record it: a completed move and an issue.
      ++stats_.quarantine_completed;
      ++stats_.issues;
      operational_incomplete_ = true;
      results.push_back(json::Value{{"id", member_or_null(e.entry(), "id")},
                                    {"state", member_or_null(e.entry(), "state")},
                                    {"original_path", member_or_null(e.entry(), "original_path")},
                                    {"sha256", member_or_null(e.entry(), "sha256")},
                                    {"error", e.what()}});
    } catch (const PellorTesselError& e) {
      failed(finding, e);
    } catch (const std::system_error& e) {
      // A full disk or a folder that may not be written fails this finding, not the watch.
      failed(finding, e);
    }
  }
  return results;
}

// Chooses how thorough a whole pass is. The baseline is always full, because last_full_pass_ says
// nothing yet. With an hour between full passes, one at 1000 s makes the pass at 2800 s a reusing
// one and the pass at 4600 s full again.
void ForegroundProtectionWatcher::reconcile(const std::string& trigger, double now) {
  ++stats_.reconciliations;
  // Verdicts kept from earlier reads stand in for reads only between full passes, at most
  // an hour of session time apart.
  const bool full = trigger == "initial_baseline" || config_.full_reconcile() ||
                    now - last_full_pass_ >= FULL_PASS_SECONDS;
  // Takes the time the pass was begun, so its own length counts towards the gap to the next full
  // one.
  if (full) last_full_pass_ = now;
  scan_paths(root_paths(), {trigger}, full ? ScanKind::FullPass : ScanKind::ReusingPass);
}

// Compares each root with what was noted at construction and stops at the first that differs, with
// a single issue; turn then ends the run.
bool ForegroundProtectionWatcher::roots_are_healthy() {
  for (const WatchRoot& root : roots_) {
    int err = 0;
    const auto st = platform::try_lstat(root.path, &err);
    if (!st) {
      health_issue("watch_root_unavailable",
                   "watch root failed: " + root.path + ": " + platform::describe_error(err));
      return false;
    }
    if (!st->is_directory() || st->is_link()) {
      health_issue("watch_root_identity_changed",
                   "watch root is no longer the original regular directory: " + root.path);
      return false;
    }
    // A zero on either side means the number is not known, and that half of the comparison is left
    // out.
    if ((root.device != 0 && st->device != 0 && root.device != st->device) ||
        (root.inode != 0 && st->inode != 0 && root.inode != st->inode)) {
      health_issue("watch_root_identity_changed", "watch root device/inode changed: " + root.path);
      return false;
    }
    // Same numbers, yet another directory: made again in place, or the observer lost it.
    const int64_t birth = root.birth_ns != 0 ? platform::birth_time_ns(root.path) : 0;
    // A birth time of 0, noted or read now, proves nothing; then the numbers above and the
    // observer's report of a lost root have to decide.
    if ((birth != 0 && birth != root.birth_ns) || queue_->watch_lost(root.key)) {
      health_issue("watch_root_identity_changed",
                   "watch root is no longer the original regular directory: " + root.path);
      return false;
    }
  }
  return true;
}

// Builds an observer, schedules the roots and starts it. On failure or interrupt it is stopped,
// joined for a limited time and retired, and the original exception goes on to the caller.
std::unique_ptr<Observer> ForegroundProtectionWatcher::new_observer(WatchBackend backend) {
  const ObserverFactory& factory =
      backend == WatchBackend::Native ? native_factory_ : polling_factory_;
  std::unique_ptr<Observer> observer = factory(config_.poll_seconds());
  if (!observer) throw WatchError("observer factory returned no observer");
  try {
    for (const WatchRoot& root : roots_) {
      platform::check_interrupt();
      observer->schedule(*handler_, root.path, true);
    }
    observer->start();
    // Starting can take long, as the polling observer lists the whole tree before it returns, so
    // an interrupt is looked for again.
    platform::check_interrupt();
  } catch (...) {
    // Errors during the cleanup are swallowed so that the throw below passes on the one that
    // caused it.
    try {
      observer->stop();
    } catch (...) {
    }
    try {
      observer->join(START_JOIN_SECONDS);
    } catch (...) {
    }
    // Kept instead of destroyed: a destructor that joins without a limit, as the polling
    // observer's does, would block here if the join above timed out.
    retired_observers_.push_back(std::move(observer));
    throw;
  }
  return observer;
}

// Polling and native, when asked for by name, must start or the run fails; otherwise native is
// tried first and polling takes over. Interrupted is caught apart each time, so that an interrupt
// is neither reported as a failed start nor answered with the fallback.
void ForegroundProtectionWatcher::start_observer() {
  const WatchBackend backend = config_.backend();
  if (backend == WatchBackend::Polling) {
    try {
      observer_ = new_observer(WatchBackend::Polling);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      throw WatchError(std::string("polling watch backend failed to start: ") + e.what());
    }
    backend_active_ = WatchBackend::Polling;
    return;
  }
  try {
    observer_ = new_observer(WatchBackend::Native);
    backend_active_ = WatchBackend::Native;
    return;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    if (backend == WatchBackend::Native)
      throw WatchError(std::string("native watch backend failed to start: ") + e.what());
    // Kept for later: run emits it as backend_fallback once an observer is running, and the
    // summary repeats it.
    fallback_reason_ = "native backend unavailable: " + failure_kind(e) + ": " + e.what();
  }
  try {
    observer_ = new_observer(WatchBackend::Polling);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    throw WatchError(std::string("native backend failed and polling fallback failed to start: ") +
                     e.what());
  }
  backend_active_ = WatchBackend::Polling;
}

void ForegroundProtectionWatcher::stop_observer(bool last_look) {
  // Empties observer_ first, so a second call does nothing. settle relies on this when
  // scan_remaining has already stopped the observer.
  std::unique_ptr<Observer> observer = std::move(observer_);
  if (!observer) return;
  try {
    if (last_look) {
      observer->stop_after_last_look();
    } else {
      observer->stop();
    }
  } catch (...) {
  }
  try {
    // The wait is limited and errors are swallowed, so that a misbehaving backend does not cost
    // the run its summary.
    observer->join(STOP_JOIN_SECONDS);
  } catch (...) {
  }
  retired_observers_.push_back(std::move(observer));
}

bool ForegroundProtectionWatcher::backend_is_healthy() {
  if (observer_ && observer_->is_alive()) return true;
  health_issue("watch_backend_stopped",
               std::string(active_backend_text(backend_active_)) +
                   " watch backend stopped unexpectedly; coverage is unknown");
  return false;
}

ForegroundProtectionWatcher::RunEnd ForegroundProtectionWatcher::turn_loop(
    std::optional<double> duration, double started) {
  // Half the debounce time, at most 50 ms: a debounce of 0.06 s pauses for 0.03 s, one of 1 s for
  // 0.05 s.
  const auto pause = std::chrono::duration<double>(std::min(0.05, config_.debounce_seconds() / 2));
  while (true) {
    // Between turns an interrupt is returned as a result; within a turn it comes as an Interrupted
    // exception. run treats both as an interrupted end.
    if (platform::interrupt_requested()) return RunEnd::Interrupted;
    const double now = clock_();
    // Counted from before the observer was started, so the baseline uses up part of it: with 30 s
    // asked and a baseline of 40 s, no turn is taken. A scan in progress is not cut off, since the
    // test stands between turns.
    if (duration && now - started >= *duration) return RunEnd::Duration;
    if (turn(now)) return RunEnd::Stopped;
    std::this_thread::sleep_for(pause);
  }
}

void ForegroundProtectionWatcher::scan_remaining() {
  // Stopped first, after a last look, so the set of changes to scan is final and holds every
  // change made before the end.
  stop_observer(true);
  // Takes paths whose debounce has not run out too, as no later turn will come for them.
  scan_pending_paths(queue_->take_all());
}

// Returns true when the run must end. Health and overflow are tested first, so that no changed
// path is scanned and no heartbeat sent on coverage already known to be broken.
bool ForegroundProtectionWatcher::turn(double now) {
  if (!backend_is_healthy()) return true;
  if (!roots_are_healthy()) return true;
  if (now >= next_health_check_) {
    if (const std::optional<std::string> message = health_check_()) {
      health_issue("watch_trust_state_changed", *message);
      return true;
    }
    // With a reconcile interval of 2 s the check is made about every 2 s, with 60 s about every 5
    // s.
    next_health_check_ = now + std::min(HEALTH_CHECK_SECONDS, config_.reconcile_seconds());
  }
  if (queue_->overflowed()) {
    // Clearing hands the count over to stats_, so account_late_losses later finds only what was
    // lost after this point.
    const uint64_t lost = queue_->clear_overflow();
    stats_.events_dropped += lost;
    health_issue(
        "watch_event_queue_overflow",
        "lost " + std::to_string(lost) + " queued filesystem event(s); coverage is unknown");
    return true;
  }
  scan_pending_paths(queue_->due());
  // The scans above may have taken long, so the heartbeat and the pass are judged by the present
  // time.
  now = clock_();
  if (now >= next_heartbeat_) {
    emit("health_heartbeat", {{"backend_active", active_backend_text(backend_active_)},
                              {"roots", text_array(root_paths())},
                              {"operational_incomplete", operational_incomplete_},
                              {"stats", stats_snapshot()},
                              {"policy", watch_policy(config_.quarantine())}});
    // Counted from now, not from the missed time, so a long scan is followed by one heartbeat and
    // not by one for each interval that went by.
    next_heartbeat_ = now + config_.heartbeat_seconds();
  }
  if (now >= next_reconcile_) {
    reconcile("periodic_reconciliation", now);
    // Counted from the start of the pass: with an interval of 60 s, a pass from 100 s to 170 s is
    // due again at 160 s and so follows in the next turn.
    next_reconcile_ = now + config_.reconcile_seconds();
  }
  return false;
}

void ForegroundProtectionWatcher::emit_session_started() {
  emit("session_started",
       {{"backend_requested", to_text(config_.backend())},
        {"backend_active", active_backend_text(backend_active_)},
        {"fallback_reason", fallback_reason_ ? json::Value(*fallback_reason_) : json::Value()},
        {"roots", text_array(root_paths())},
        {"policy", watch_policy(config_.quarantine())}});
}

// Makes the event counters final. The observer goes first, then ingest takes in what it delivered,
// then the totals are read. They are assigned, not added, since the queue counts over the whole
// run. Dropped events are left to the callers, which book them in different ways.
void ForegroundProtectionWatcher::settle() {
  stop_observer();
  queue_->ingest();
  stats_.events_received = queue_->events_received();
  stats_.events_debounced = queue_->events_debounced();
  stats_.events_excluded = queue_->events_excluded();
}

void ForegroundProtectionWatcher::account_unscanned_paths() {
  // Joins the paths an interrupt left in hand with those still queued: 7 in hand and 2 queued give
  // 9.
  stats_.paths_left_unscanned = unscanned_in_hand_ + queue_->pending_count();
  if (stats_.paths_left_unscanned != 0) operational_incomplete_ = true;
}

void ForegroundProtectionWatcher::account_late_losses() {
  // Events lost after the last overflow test (the run ended first) still mean that some
  // change went unseen; the run cannot claim complete coverage.
  const uint64_t late_losses = queue_->clear_overflow();
  stats_.events_dropped += late_losses;
  if (late_losses == 0) return;
  const bool already_stopped_for_it = std::any_of(
      health_issues_.begin(), health_issues_.end(),
      [](const HealthIssue& issue) { return issue.code == "watch_event_queue_overflow"; });
  // The summary already lists an overflow issue, so the late losses raise the count without a
  // second one.
  if (already_stopped_for_it) {
    operational_incomplete_ = true;
  } else {
    health_issue(
        "watch_event_queue_overflow",
        "lost " + std::to_string(late_losses) + " queued filesystem event(s); coverage is unknown");
  }
}

// Copies the state as it stands, so it must come after settle and both account functions, or the
// summary would miss unscanned paths and late losses.
WatchSummary ForegroundProtectionWatcher::summarize(const std::string& started_at,
                                                    bool interrupted) const {
  WatchSummary summary;
  summary.started_at = started_at;
  summary.completed_at = format_utc();
  summary.backend_requested = config_.backend();
  summary.backend_active = backend_active_;
  summary.fallback_reason = fallback_reason_;
  summary.roots = root_paths();
  summary.interrupted = interrupted;
  summary.operational_incomplete = operational_incomplete_;
  summary.stats = stats_;
  summary.health_issues = health_issues_;
  summary.quarantine_requested = config_.quarantine();
  return summary;
}

WatchSummary ForegroundProtectionWatcher::run(std::optional<double> duration_seconds) {
  if (ran_) throw std::logic_error("a watcher serves one run");
  // Set before the duration is checked, so a call refused for its duration uses up the watcher as
  // well.
  ran_ = true;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (duration_seconds &&
      !(*duration_seconds >= MIN_DURATION_SECONDS && *duration_seconds <= MAX_DURATION_SECONDS))
    throw WatchError("duration_seconds must be between 0.1 and 604800");

  const std::string started_at = format_utc();
  const double started = clock_();
  // The state directory exists by now (the lock lives in it); links are followed since it
  // may itself be one.
  try {
    const platform::FileStatus st = platform::stat(config_.state_dir());
    if (st.is_directory()) state_identity_.emplace(st.device, st.inode);
  } catch (const std::system_error&) {
    // Not there (yet): its spellings are still excluded.
  }
  // Comes before the baseline, so that a change made while the baseline is reading is queued and
  // scanned afterwards.
  start_observer();

  bool interrupted = false;
  try {
    if (fallback_reason_) emit("backend_fallback", {{"reason", *fallback_reason_}});
    emit_session_started();
    // An interrupt before the guarded part is the command's to report, not a summary.
    platform::check_interrupt();
    // The three times are set before the baseline, so after a long one the first turn may find
    // them already due.
    next_reconcile_ = clock_() + config_.reconcile_seconds();
    next_health_check_ = clock_() + std::min(HEALTH_CHECK_SECONDS, config_.reconcile_seconds());
    next_heartbeat_ = clock_() + config_.heartbeat_seconds();
    // From here an interrupt leads to the normal end with a summary; other exceptions pass to the
    // outer handler, which settles the counters and passes them on.
    try {
      reconcile("initial_baseline", started);
      const RunEnd end = turn_loop(duration_seconds, started);
      interrupted = end == RunEnd::Interrupted;
      // Only a run that reached its duration scans what is left; after an interrupt or a health
      // stop those paths stay queued and are counted as unscanned.
      if (end == RunEnd::Duration) scan_remaining();
    } catch (const Interrupted&) {
      interrupted = true;
    }
  } catch (...) {
    settle();
    // No overflow handling follows on this way out, so the queue's count is added directly.
    stats_.events_dropped += queue_->events_dropped();
    throw;
  }
  settle();
  account_unscanned_paths();
  account_late_losses();
  WatchSummary summary = summarize(started_at, interrupted);
  // Emitted after the summary is built and before it is returned, so a record callback that throws
  // here costs the caller the summary.
  emit("session_completed", {{"summary", summary.to_json()}});
  return summary;
}

}  // namespace pellor_tessel::watch
