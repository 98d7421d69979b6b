/*
 * Installs a signed feed and later judges what was installed. The shared state is a pair of files
 * in one folder: the feed document and a small record of the last accepted sequence with its
 * payload digest. An install verifies the raw bytes, takes the lock, compares the sequence with
 * the record, then writes the document and after it the record. An inspection reads both back
 * without the lock, verifies the document again and demands that the two agree. An install reports
 * failure by throwing, while an inspection turns FeedError and system errors into an Invalid
 * status.
 */
#include "pellor_tessel/feed/feed_store.hpp"

#include <cerrno>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/state_folder.hpp"
#include "pellor_tessel/feed/fields.hpp"
#include "pellor_tessel/feed/keyring.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::feed {

namespace {
// The document, its rollback state and the lock share one folder, so a single held StateFolder
// reaches all three.
constexpr const char* FEED_FOLDER = "feed";
constexpr const char* DOCUMENT_NAME = "current.json";
constexpr const char* STATE_NAME = "state.json";
constexpr const char* LOCK_NAME = ".update.lock";

// The keyring of a command; the state directory's own is read only when it is a regular file.
Keyring load_command_keyring(const std::string& state_dir, const std::string& keyring_path) {
  return load_keyring(keyring_path, keyring_path == state_keyring_path(state_dir));
}

// Fills in what the three states have in common. The optional members stay unset and rules_count
// stays 0; whatever the caller does not fill in afterwards appears as null in to_json.
FeedStatus base_status(const std::string& state_dir, const std::string& keyring_path,
                       FeedState state) {
  FeedStatus status;
  status.state = state;
  status.path = feed_document_path(state_dir);
  status.keyring_path = keyring_path;
  return status;
}

// The installed feed, read through the held feed folder: a link, a special file or a folder in
// place of either file is refused by its path (OsError), never followed or waited on.
FeedInspection inspect_or_throw(const StateFolder& folder, const std::string& state_dir,
                                const std::string& keyring_path, UtcTime now) {
  // Both names are looked at before the pair is judged: inside one short-circuit test, a missing
  // document would hide a link or folder standing in place of the state.
  const bool has_document = folder.has_regular(DOCUMENT_NAME);
  const bool has_state = folder.has_regular(STATE_NAME);
  if (!has_document || !has_state)
    throw FeedError("feed document and rollback state must both exist");
  BoundedRead document = folder.read(DOCUMENT_NAME, MAX_FEED_BYTES);
  if (document.too_large) throw FeedError("installed feed exceeds the size limit");
  const Keyring keyring = load_command_keyring(state_dir, keyring_path);
  VerifiedFeed feed = verify_feed_rules(std::move(document.bytes), keyring, now);
  const std::optional<json::Value> state = read_feed_state(folder);
  // The file can vanish between has_regular and this read, so its absence is tested again.
  if (!state) throw FeedError("feed rollback state is missing");
  // find is dereferenced unchecked because read_feed_state has already proved that the members
  // exist with these types. Equality is demanded in both directions: a document at 8 beside a
  // state at 7, as an interrupted install leaves them, is invalid.
  if (state->find("max_sequence")->as_int() != feed.sequence)
    throw FeedError("feed sequence does not match rollback state");
  if (state->find("current_payload_sha256")->as_string() != feed.payload_sha256)
    throw FeedError("feed payload does not match rollback state");

  FeedInspection result;
  result.status = base_status(state_dir, keyring_path, FeedState::Valid);
  result.status.sequence = feed.sequence;
  result.status.key_id = feed.key_id;
  // Counted before the rules are moved out below, after which feed.rules no longer has a
  // dependable size.
  result.status.rules_count = static_cast<int64_t>(feed.rules.size());
  result.status.generated_at = format_utc(feed.generated_at);
  result.status.expires_at = format_utc(feed.expires_at);
  result.status.payload_sha256 = feed.payload_sha256;
  result.rules = std::move(feed.rules);
  return result;
}
}  // namespace

const char* feed_state_text(FeedState state) {
  switch (state) {
    case FeedState::Absent:
      return "absent";
    case FeedState::Valid:
      return "valid";
    case FeedState::Invalid:
      return "invalid";
  }
  return "invalid";
}

const char* install_outcome_text(InstallOutcome outcome) {
  return outcome == InstallOutcome::Unchanged ? "unchanged" : "installed";
}

json::Value FeedStatus::to_json() const {
  auto text = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value();
  };
  return json::Value{{"state", feed_state_text(state)},
                     {"path", path},
                     {"keyring_path", keyring_path},
                     {"sequence", sequence ? json::Value(*sequence) : json::Value()},
                     {"key_id", text(key_id)},
                     {"rules_count", rules_count},
                     {"generated_at", text(generated_at)},
                     {"expires_at", text(expires_at)},
                     {"payload_sha256", text(payload_sha256)},
                     {"error", text(error)}};
}

// An empty result means that no state file exists; a file that is present but unreadable,
// oversized or malformed throws. Callers depend on the checks below, since they dereference find
// and call as_int and as_string without testing.
std::optional<json::Value> read_feed_state(const StateFolder& feed_folder) {
  std::optional<BoundedRead> read;
  try {
    read = feed_folder.read_if_present(STATE_NAME, MAX_STATE_BYTES);
  } catch (const OsError& e) {
    throw FeedError(std::string("cannot read feed state: ") + e.what());
  }
  if (!read) return std::nullopt;
  if (read->too_large) throw FeedError("feed state is unexpectedly large");
  // A file within the byte limit can still hold thousands of tiny values, so the parse has a
  // budget of its own; both limits give the same message.
  json::Value state =
      parse_feed_json(read->bytes, MAX_STATE_VALUES, "feed state is unexpectedly large");
  if (!state.is_object()) throw FeedError("feed state must be an object");
  require_exact_members(
      state, {"schema", "max_sequence", "current_payload_sha256", "key_id", "updated_at"},
      "feed state");
  const json::Value& schema = *state.find("schema");
  if (!schema.is_string() || schema.as_string() != STATE_SCHEMA)
    throw FeedError("unsupported feed state schema");
  // The program never writes a sequence beyond int64; a larger one is refused, not compared.
  const json::Value& max_sequence = *state.find("max_sequence");
  if (!max_sequence.is_int64() || max_sequence.as_int() < 1)
    throw FeedError("feed state sequence is invalid");
  const json::Value& digest = *state.find("current_payload_sha256");
  if (!digest.is_string() || !is_sha256_hex(digest.as_string()))
    throw FeedError("feed state digest is invalid");
  (void)require_bounded_text(*state.find("key_id"), "feed state key_id", 3, 128);
  (void)require_timestamp(*state.find("updated_at"), "feed state updated_at");
  return state;
}

namespace {
// An empty result from try_lock is taken to mean that another update holds the lock. The guard is
// moved out because *lock is an lvalue and would otherwise be copied.
FileLock take_update_lock(const StateFolder& feed_folder) {
  std::optional<FileLock> lock = feed_folder.try_lock(LOCK_NAME);
  if (!lock) throw FeedError("another feed update is already in progress");
  return std::move(*lock);
}
}  // namespace

FileLock update_lock(const std::string& state_dir) {
  return take_update_lock(StateFolder(state_dir, FEED_FOLDER));
}

InstallResult install_feed(std::string_view raw, const std::string& state_dir,
                           const std::string& keyring_path, UtcTime now) {
  const Keyring keyring = load_command_keyring(state_dir, keyring_path);
  // Verification comes before the feed folder and the lock are touched, so a refused feed changes
  // nothing there and does not hold up another update.
  VerifiedFeed feed = verify_feed_document(raw, keyring, now);

  // The lock, the state and both writes go through the one held feed folder.
  const StateFolder folder(state_dir, FEED_FOLDER);
  // Held from before the state is read until both files are written. Otherwise two installs could
  // both read 7, one write 9 and the other then write 8, lowering the recorded sequence.
  const FileLock lock = take_update_lock(folder);
  const std::optional<json::Value> state = read_feed_state(folder);
  InstallOutcome outcome = InstallOutcome::Installed;
  // With a recorded sequence of 7, a feed at 6 is rejected, one at 7 passes only with the recorded
  // digest, and one at 8 goes ahead. Without a state file there is nothing to compare.
  if (state) {
    const int64_t max_sequence = state->find("max_sequence")->as_int();
    const std::string& current = state->find("current_payload_sha256")->as_string();
    if (feed.sequence < max_sequence)
      throw FeedError("feed rollback rejected: sequence " + std::to_string(feed.sequence) +
                      " is below " + std::to_string(max_sequence));
    if (feed.sequence == max_sequence) {
      if (feed.payload_sha256 != current)
        throw FeedError("feed sequence reuse with different signed content was rejected");
      // This only labels the result. The writes below still run, which puts back a missing or
      // damaged document and renews updated_at.
      outcome = InstallOutcome::Unchanged;
    }
  }
  // Document first: an inspection between the two writes sees a mismatch and reports invalid.
  folder.write_json(DOCUMENT_NAME, feed.document);
  // If this write fails, the new document stands beside the old state. Installing the same feed
  // again still passes the sequence test, say 8 against a recorded 7, and completes the pair.
  folder.write_json(STATE_NAME, json::Value{{"schema", STATE_SCHEMA},
                                            {"max_sequence", feed.sequence},
                                            {"current_payload_sha256", feed.payload_sha256},
                                            {"key_id", feed.key_id},
                                            {"updated_at", format_utc(now)}});
  return InstallResult{outcome, std::move(feed)};
}

InstallResult install_feed(std::string_view raw, const std::string& state_dir,
                           const std::string& keyring_path) {
  // One clock reading serves both the verification and updated_at.
  return install_feed(raw, state_dir, keyring_path, utc_now());
}

FeedInspection inspect_feed(const std::string& state_dir, const std::string& keyring_path,
                            UtcTime now) {
  std::optional<std::string> error;
  try {
    // Absent while nothing, not even a link, has either name; a state directory or a feed
    // folder that does not exist is not created.
    const std::optional<StateFolder> folder = StateFolder::open_existing(state_dir, FEED_FOLDER);
    // contains asks for an entry of whatever kind, so a single file or a link under either name
    // goes on to inspect_or_throw and ends as Invalid, not Absent.
    if (!folder || (!folder->contains(DOCUMENT_NAME) && !folder->contains(STATE_NAME)))
      return FeedInspection{base_status(state_dir, keyring_path, FeedState::Absent), {}};
    return inspect_or_throw(*folder, state_dir, keyring_path, now);
  } catch (const FeedError& e) {
    error = e.what();
  } catch (const std::system_error& e) {
    error = e.what();
  }
  // Built afresh after the try block, so no sequence, key or rules of a partly checked feed reach
  // an invalid report.
  FeedInspection invalid{base_status(state_dir, keyring_path, FeedState::Invalid), {}};
  invalid.status.error = std::move(error);
  return invalid;
}

FeedInspection inspect_feed(const std::string& state_dir, const std::string& keyring_path) {
  return inspect_feed(state_dir, keyring_path, utc_now());
}

}  // namespace pellor_tessel::feed
