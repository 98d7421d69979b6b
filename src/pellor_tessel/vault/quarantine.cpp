#include "pellor_tessel/vault/quarantine.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/encoding.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/state_folder.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/core/uuid.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/vault/cairn.hpp"
#include "pellor_tessel/vault/crypto_vault.hpp"
#include "pellor_tessel/vault/entry_metadata.hpp"
#include "pellor_tessel/vault/held_paths.hpp"

namespace pellor_tessel::vault {
namespace {

constexpr std::string_view SUFFIX_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr const char* ENTRIES_NAME = "entries";
// Held shared by every writer of entries while it builds one (hold_entry_writing).
constexpr const char* WRITERS_LOCK_NAME = ".entries.lock";
// The partial outcomes when the commit cannot be made durable, or the entry's state after the
// removal cannot even be written.
constexpr const char* KEPT = "authenticated recovery copy created, but original was kept: ";
constexpr const char* NOT_DURABLE = "the copy could not be made durable: ";
constexpr const char* NOT_RECORDABLE = "its removal could not be recorded: ";

// The test for an empty hook is needed: calling an empty std::function throws
// std::bad_function_call.
void call_hook(const VaultOptions& options, HookPoint point, const std::string& path) {
  if (options.hook) options.hook(point, path);
}

// Builds the text of an OsError without throwing it, for the calls that report failure through an
// err argument.
std::string os_text(int err, const std::string& path) {
  return OsError(err, path).what();
}

// Removes a name and everything below it from a held state folder on scope exit unless
// committed; failures only cost tidiness (the next quarantine sweeps a partial entry).
class RemoveGuard {
 public:
  RemoveGuard(const StateFolder& folder, std::string name)
      : folder_(folder), name_(std::move(name)) {}
  ~RemoveGuard() {
    if (committed_) return;
    try {
      platform::remove_tree_at(folder_.fd(), name_, folder_.path_of(name_));
    } catch (...) {
    }
  }
  RemoveGuard(const RemoveGuard&) = delete;
  RemoveGuard& operator=(const RemoveGuard&) = delete;
  void commit() { committed_ = true; }

 private:
  const StateFolder& folder_;
  std::string name_;
  bool committed_ = false;
};

struct SourceSnapshot {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;  // the change time; 0 where the system reports none
  uint32_t mode = 0;
};

SourceSnapshot snapshot_of(const platform::FileStatus& st) {
  return SourceSnapshot{st.device, st.inode, st.size, st.mtime_ns, st.ctime_ns, st.mode & 07777};
}

// The modification time can be put back by any writer; the change time cannot, so a rewrite
// that restores the old modification time still moves it. A change of permissions moves it
// too: from the inspection on, that keeps the file in place rather than remove what may no
// longer be the copied file (a chmod before the quarantine began is never seen).
bool same_snapshot(const SourceSnapshot& a, const SourceSnapshot& b) {
  if (a.device != b.device || a.size != b.size || a.modified_ns != b.modified_ns) return false;
  if (a.inode != 0 && b.inode != 0 && a.inode != b.inode) return false;
  if (a.changed_ns != 0 && b.changed_ns != 0 && a.changed_ns != b.changed_ns) return false;
  return true;
}

bool is_absolute(const std::string& path) {
  // A path counts as absolute when making it absolute leaves it unchanged; the empty path is ruled
  // out first.
  return !path.empty() && absolute_unnormalized(path) == path;
}

// Takes the status of the name itself, relative to the held directory, so a link is seen as a link
// and refused. The snapshot returned is the reference for the later identity checks.
SourceSnapshot inspect_regular_source(const HeldName& source) {
  int err = 0;
  const auto st = platform::try_lstat_at(source.dir, source.name, &err);
  if (!st) throw QuarantineError("cannot inspect source file: " + os_text(err, source.path));
  if (!st->is_regular() || st->is_link())
    throw QuarantineError("quarantine source must be a regular, non-link file");
  return snapshot_of(*st);
}

struct EncryptedContent {
  // Hex digest of the plain bytes, not of the encrypted ones, so it can be compared with the
  // finding's.
  std::string sha256;
  // The raw tag; commit_entry encodes it as base64 for the metadata.
  std::string tag;
};

// Owns nothing: the key, nonce and aad must outlive the encryption that uses them. In commit_entry
// they are locals that do.
struct ContentCipher {
  const SecretBytes& key;
  std::string_view nonce;
  std::string_view aad;
};

EncryptedContent encrypt_regular_source(const HeldName& source, const StateFolder& entry,
                                        const SourceSnapshot& expected, const ContentCipher& cipher,
                                        const VaultOptions& options) {
  const std::string destination = entry.path_of(CONTENT_NAME);
  platform::UniqueFd in;
  try {
    in = platform::open_read_at_nofollow(source.dir, source.name, source.path);
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot open source file: ") + e.what());
  }
  Sha256 sha;
  GcmStream gcm(GcmStream::Direction::Encrypt, cipher.key, cipher.nonce, cipher.aad);
  const platform::FileStatus opened_status = platform::fstat(in.get(), source.path);
  const SourceSnapshot opened = snapshot_of(opened_status);
  // Catches a file swapped in between the inspection and the open.
  if (!opened_status.is_regular() || !same_snapshot(opened, expected))
    throw QuarantineError("source file identity changed before quarantine encryption");

  platform::UniqueFd out =
      platform::create_exclusive_at(entry.fd(), CONTENT_NAME, 0600, destination);
  RemoveGuard guard(entry, CONTENT_NAME);
  std::vector<unsigned char> plain(COPY_CHUNK_BYTES);
  std::vector<unsigned char> encrypted(COPY_CHUNK_BYTES);
  // Read up to the size at open and no further: a file that keeps growing would otherwise be
  // copied into the vault for as long as it grows. One more byte is growth, a change.
  int64_t copied = 0;
  while (copied < opened.size) {
    platform::check_interrupt();
    const std::size_t want = static_cast<std::size_t>(
        std::min<int64_t>(opened.size - copied, static_cast<int64_t>(plain.size())));
    const std::size_t n = platform::read_some(in.get(), plain.data(), want, source.path);
    if (n == 0) break;
    copied += static_cast<int64_t>(n);
    sha.update(plain.data(), n);
    gcm.update(plain.data(), n, encrypted.data());
    platform::write_all(out.get(), encrypted.data(), n, destination);
    call_hook(options, HookPoint::EncryptChunk, source.path);
  }
  if (copied == opened.size && platform::read_some(in.get(), plain.data(), 1, source.path) != 0)
    throw QuarantineError("source file changed during quarantine encryption");
  const std::string tag = gcm.finish_encrypt();
  platform::fsync_fd(out.get(), destination);
  const SourceSnapshot after = snapshot_of(platform::fstat(in.get(), source.path));
  const int64_t written = platform::fstat(out.get(), destination).size;
  if (!same_snapshot(after, opened) || written != opened.size)
    throw QuarantineError("source file changed during quarantine encryption");
  platform::try_chmod_fd(out.get(), 0600);
  out.reset();
  guard.commit();
  return EncryptedContent{sha.hex_digest(), tag};
}

// Creates the hidden folder an entry is built in: ".{id}.{random}" in the entries folder.
std::string make_temporary_entry_dir(const StateFolder& entries, const std::string& entry_id) {
  for (int attempt = 0;; ++attempt) {
    std::string name = "." + entry_id + "." + platform::random_text(8, SUFFIX_ALPHABET);
    if (platform::make_directory_at(entries.fd(), name, 0700, entries.path_of(name))) return name;
    if (attempt >= 100) throw OsError(EEXIST, entries.path_of(name));
  }
}

// Whether the name is one make_temporary_entry_dir gives.
bool is_partial_entry_name(const std::string& name) {
  constexpr std::size_t ID_LENGTH = 36;
  constexpr std::size_t SUFFIX_LENGTH = 8;
  if (name.size() != 1 + ID_LENGTH + 1 + SUFFIX_LENGTH || name[0] != '.' ||
      name[1 + ID_LENGTH] != '.')
    return false;
  const std::string id = name.substr(1, ID_LENGTH);
  try {
    if (validate_entry_id(id) != id) return false;
  } catch (const QuarantineError&) {
    return false;
  }
  return name.find_first_not_of(SUFFIX_ALPHABET, 2 + ID_LENGTH) == std::string::npos;
}

// Removes the folders of entries whose writers were killed while building them. Only called
// while no writer anywhere holds the writers' lock, so every such folder is one whose writer
// is gone. Links and anything that is no folder are left alone; failures cost only tidiness.
void sweep_partial_entries(const StateFolder& entries) noexcept {
  try {
    for (const std::string& name : platform::list_directory(entries.fd(), entries.path())) {
      if (!is_partial_entry_name(name)) continue;
      const auto status = platform::try_lstat_at(entries.fd(), name);
      if (!status || !status->is_directory() || status->is_link()) continue;
      try {
        platform::remove_tree_at(entries.fd(), name, entries.path_of(name));
      } catch (const OsError&) {
      }
    }
  } catch (...) {
  }
}

// Every writer of entries holds this lock shared from before it creates its hidden folder
// until that folder is committed or gone. A writer that can take it exclusively first knows
// that no writer in any process is at work, so every hidden folder left is a killed writer's,
// and removes them. Each holder opens the lock file anew, so this also works between the
// holders of one process, and on Windows, whose locks are the byte ranges of an open file.
FileLock hold_entry_writing(const StateFolder& quarantine, const StateFolder& entries) {
  if (const std::optional<FileLock> alone = quarantine.try_lock(WRITERS_LOCK_NAME, 0600))
    sweep_partial_entries(entries);
  return quarantine.lock_shared(WRITERS_LOCK_NAME, 0600);
}

// The document as it stands before encryption. The digest is the finding's and not yet checked
// against the copy, which commit_entry does later; size, mode and time come from the snapshot. The
// null quarantined_at is filled in once the source is gone.
json::Value initial_metadata(const FileFinding& finding, const SourceSnapshot& snapshot,
                             const std::string& entry_id, const std::string& created_at) {
  json::Array matches;
  for (const auto& m : finding.matches) matches.push_back(m.to_json());
  return json::Value{{"schema", METADATA_SCHEMA},
                     {"id", entry_id},
                     {"state", "copy_ready"},
                     {"original_path", finding.path},
                     {"sha256", finding.sha256},
                     {"size", snapshot.size},
                     {"original_mode", snapshot.mode},
                     {"original_modified_ns", snapshot.modified_ns},
                     {"created_at", created_at},
                     {"quarantined_at", nullptr},
                     {"restore_history", json::Value::array()},
                     {"matches", std::move(matches)},
                     {"cairn", create_quarantine_record(entry_id, finding.sha256, created_at)}};
}

// Encrypts the source into a complete entry under a temporary name and commits it by renaming

// Refuses, before the entry exists, metadata that could outgrow what the reader accepts: the
// document at its largest (state "quarantined" with its time) plus a full restore history.
void check_room_for_history(json::Value metadata) {
  metadata.set("state", "quarantined");
  // created_at stands in for the later time because both are written by format_utc. The document
  // was passed by value, so the caller's keeps its null.
  metadata.set("quarantined_at", *metadata.find("created_at"));
  // Neither this value nor the next exists yet; the fillers only take up room so that the measured
  // size includes them.
  metadata.set("content_tag", std::string(24, 'A'));
  metadata.set("metadata_mac", std::string(64, '0'));
  const std::size_t bytes = metadata_file_bytes(metadata);
  // The limits leave 16777216 - 4194304 = 12582912 bytes for everything but the history: a
  // document of exactly that size passes, one byte more is refused.
  if (bytes + MAX_RESTORE_HISTORY_BYTES > MAX_METADATA_BYTES)
    throw QuarantineError(
        "quarantine metadata would be too large to read back: " + std::to_string(bytes) +
        " bytes and " + std::to_string(MAX_RESTORE_HISTORY_BYTES) +
        " for the restore history exceed " + std::to_string(MAX_METADATA_BYTES));
}

// Encrypts the source into a complete entry under a temporary name and commits it by renaming
// it to the entry id. Returns the committed metadata (state "copy_ready"). Nothing is left
// behind when any step fails.
json::Value commit_entry(const FileFinding& finding, const HeldName& source,
                         const SourceSnapshot& snapshot, const StateFolder& entries,
                         const std::string& state_dir, const VaultOptions& options) {
  const std::string entry_id = random_uuid();
  const std::string created_at = format_utc();
  const std::string temp_name = make_temporary_entry_dir(entries, entry_id);
  RemoveGuard guard(entries, temp_name);
  json::Value metadata;
  {
    // Closed again before the commit: Windows renames no folder that is held open.
    const StateFolder temp = entries.folder(temp_name, false);
    const DeviceRoot device = load_device_root(state_dir, true);
    metadata = initial_metadata(finding, snapshot, entry_id, created_at);
    const std::string aad = aad_bytes(metadata);
    auto [envelope, content_key] = create_envelope(device, entry_id, aad);
    metadata.set("vault", envelope.to_json(device.protection));
    check_room_for_history(metadata);
    platform::try_chmod_fd(temp.fd(), 0700);
    const EncryptedContent content = encrypt_regular_source(
        source, temp, snapshot, ContentCipher{content_key, envelope.content_nonce, aad}, options);
    content_key.wipe();
    if (content.sha256 != finding.sha256)
      throw QuarantineError("source no longer matches the verified scan finding");
    metadata.set("content_tag", base64_encode(content.tag));
    metadata = sign_metadata(device, metadata);
    temp.write_json(METADATA_NAME, metadata, 0600);
  }
  platform::rename_directory_at(entries.fd(), temp_name, entry_id, entries.path_of(entry_id));
  guard.commit();
  return metadata;
}

// Removes the source if it is still the file that was copied. Returns the partial outcome's
// message, or nothing when the file is gone. The check and the removal go through the same
// directory descriptor the copy was read through.
std::string remove_source(const HeldName& source, const SourceSnapshot& copied,
                          const VaultOptions& options) {
  // Failures to look at or unlink the source come back as text rather than as exceptions, so that
  // the caller can record copy_only before it throws.
  const std::string not_removed =
      "authenticated recovery copy created, but original could not be removed: ";
  int err = 0;
  const auto now = platform::try_lstat_at(source.dir, source.name, &err);
  if (!now) return not_removed + os_text(err, source.path);
  if (!same_snapshot(snapshot_of(*now), copied))
    return "authenticated recovery copy created, but source changed before removal";
  call_hook(options, HookPoint::BeforeRemoval, source.path);
  try {
    platform::unlink_at(source.dir, source.name, source.path);
  } catch (const OsError& e) {
    return not_removed + e.what();
  }
  return {};
}

}  // namespace

json::Value quarantine_finding(const FileFinding& finding, const std::string& state_dir) {
  if (!is_absolute(finding.path))
    throw QuarantineError("quarantine requires an absolute source path");
  // The temporary roots live until the call returns, so the directory descriptor borrowed from
  // them stays valid throughout.
  return quarantine_finding(finding, state_dir, QuarantineRoots({finding.path}));
}

json::Value quarantine_finding(const FileFinding& finding, const std::string& state_dir,
                               const QuarantineRoots& roots, const VaultOptions& options) {
  if (!is_absolute(finding.path))
    throw QuarantineError("quarantine requires an absolute source path");
  const HeldName source = hold_source(finding.path, roots);
  const SourceSnapshot snapshot = inspect_regular_source(source);
  if (snapshot.size != finding.size)
    throw QuarantineError("source no longer matches the verified scan finding");

  const StateFolder quarantine(state_dir, QUARANTINE_FOLDER);
  const StateFolder entries = quarantine.folder(ENTRIES_NAME, true, 0700);
  json::Value metadata;
  {
    const FileLock writing = hold_entry_writing(quarantine, entries);
    metadata = commit_entry(finding, source, snapshot, entries, state_dir, options);
  }
  const std::string entry_id = metadata.find("id")->as_string();
  std::string partial;
  try {
    // The source is only ever removed once the commit is durable.
    platform::fsync_directory_fd(entries.fd(), entries.path());
  } catch (const std::system_error& e) {
    partial = std::string(KEPT) + NOT_DURABLE + e.what();
  }
  call_hook(options, HookPoint::Committed, source.path);

  // The entry's state once the source is gone is written and synced beside its metadata before
  // the source is touched, so that a rename is all that is left to record once it is gone.
  // Where even that cannot be written (a full disk), the source stays.
  json::Value quarantined = metadata;
  quarantined.set("state", "quarantined");
  quarantined.set("quarantined_at", format_utc());
  std::optional<StateFolder> entry;
  std::optional<StagedMetadata> staged;
  if (partial.empty()) {
    try {
      entry.emplace(entries.folder(entry_id, false));
      staged.emplace(stage_metadata(*entry, quarantined, state_dir));
    } catch (const QuarantineError& e) {
      partial = std::string(KEPT) + NOT_RECORDABLE + e.what();
    } catch (const std::system_error& e) {
      partial = std::string(KEPT) + NOT_RECORDABLE + e.what();
    }
  }
  if (partial.empty()) partial = remove_source(source, snapshot, options);
  if (!partial.empty()) {
    staged.reset();
    metadata.set("state", "copy_only");
    std::string unrecorded;
    try {
      if (!entry) entry.emplace(entries.folder(entry_id, false));
      write_v2_metadata(*entry, metadata, state_dir);
    } catch (const QuarantineError& e) {
      unrecorded = e.what();
    } catch (const std::system_error& e) {
      unrecorded = e.what();
    }
    if (!unrecorded.empty()) partial += "; the entry still reads copy_ready: " + unrecorded;
    throw QuarantinePartialError(partial, entry_id);
  }
  try {
    call_hook(options, HookPoint::Removed, source.path);
    staged->file.commit();
  } catch (const std::system_error& e) {
    throw QuarantineUnrecordedError("moved into quarantine entry " + entry_id +
                                        ", but its state could not be recorded (the entry "
                                        "still reads copy_ready): " +
                                        e.what(),
                                    metadata);
  }
  return std::move(staged->metadata);
}

EntryListing list_entries(const std::string& state_dir) {
  EntryListing listing;
  std::optional<StateFolder> entries;
  std::vector<std::string> names;
  try {
    entries = StateFolder::open_existing(state_dir, ENTRIES_FOLDER);
    if (!entries) return listing;
    names = platform::list_directory(entries->fd(), entries->path());
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot list quarantine: ") + e.what());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.starts_with(".")) continue;
    try {
      validate_entry_id(name);
      const json::Value metadata = read_metadata(open_entry(*entries, name), state_dir);
      listing.entries.push_back(
          json::Value{{"id", *metadata.find("id")},
                      {"state", *metadata.find("state")},
                      {"original_path", *metadata.find("original_path")},
                      {"sha256", *metadata.find("sha256")},
                      {"size", *metadata.find("size")},
                      {"created_at", *metadata.find("created_at")},
                      {"quarantined_at", *metadata.find("quarantined_at")},
                      {"restore_count", metadata.find("restore_history")->size()},
                      {"matches", *metadata.find("matches")},
                      {"encrypted", is_current(metadata)}});
    } catch (const QuarantineError& e) {
      listing.errors.push_back(json::Value{{"entry", name}, {"error", e.what()}});
    }
  }
  return listing;
}

}  // namespace pellor_tessel::vault
