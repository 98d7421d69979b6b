#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/state_folder.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/vault/crypto_vault.hpp"
#include "pellor_tessel/vault/entry_metadata.hpp"
#include "pellor_tessel/vault/held_paths.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

namespace pellor_tessel::vault {
namespace {

constexpr std::string_view SUFFIX_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::string_view RESTORE_TEMP_PREFIX = ".ambrel-restore.";
// The pending record lists a few names; anything larger is no record of ours.
constexpr std::size_t MAX_PENDING_RECORD_BYTES = 1048576;
// Nor anything of more values than items of at least 60 bytes (three values each) fill the
// byte bound with.
constexpr std::size_t MAX_PENDING_RECORD_VALUES = 65536;

using ChunkHook = std::function<void()>;

std::string os_text(int err, const std::string& path) {
  return OsError(err, path).what();
}

// Checks the content file without following a link; returns its status.
platform::FileStatus validate_regular_content(const StateFolder& entry, const std::string& name) {
  int err = 0;
  const auto st = platform::try_lstat_at(entry.fd(), name, &err);
  if (!st)
    throw QuarantineError("cannot inspect quarantine content: " +
                          os_text(err, entry.path_of(name)));
  if (!st->is_regular() || st->is_link())
    throw QuarantineError("quarantine content is not a regular, non-link file");
  return *st;
}

struct Written {
  std::string sha256;
  int64_t size = 0;
};

// Reads the file name of the entry to its end, chunk by chunk, handing each chunk to on_chunk
// (which may write it elsewhere); a system failure on the way becomes a QuarantineError after
// `failure`.
template <class OnChunk>
void read_chunks(const StateFolder& entry, const std::string& name, const char* failure,
                 OnChunk&& on_chunk) {
  const std::string path = entry.path_of(name);
  std::vector<unsigned char> buffer(COPY_CHUNK_BYTES);
  try {
    platform::UniqueFd in = platform::open_read_at_nofollow(entry.fd(), name, path);
    while (true) {
      platform::check_interrupt();
      const std::size_t n = platform::read_some(in.get(), buffer.data(), buffer.size(), path);
      if (n == 0) break;
      on_chunk(buffer.data(), n);
    }
  } catch (const OsError& e) {
    throw QuarantineError(std::string(failure) + e.what());
  }
}

Written decrypt_content(const StateFolder& entry, int out_fd, const std::string& out_path,
                        const json::Value& metadata, const std::string& state_dir,
                        const ChunkHook& after_chunk) {
  const platform::FileStatus st = validate_regular_content(entry, CONTENT_NAME);
  if (st.size != metadata.find("size")->as_int())
    throw QuarantineError("encrypted quarantine content size is invalid");
  const DeviceRoot device = load_device_root(state_dir, false);
  const VaultEnvelope envelope = VaultEnvelope::from_json(*metadata.find("vault"));
  const std::string aad = aad_bytes(metadata);
  const SecretBytes key =
      unwrap_content_key(device, metadata.find("id")->as_string(), envelope, aad);
  const std::string tag = decode_content_tag(*metadata.find("content_tag"));
  GcmStream gcm(GcmStream::Direction::Decrypt, key, envelope.content_nonce, aad);
  Sha256 sha;
  Written result;
  std::vector<unsigned char> plain(COPY_CHUNK_BYTES);
  read_chunks(entry, CONTENT_NAME, "cannot decrypt quarantine content: ",
              [&](const unsigned char* encrypted, std::size_t n) {
                gcm.update(encrypted, n, plain.data());
                sha.update(plain.data(), n);
                result.size += static_cast<int64_t>(n);
                platform::write_all(out_fd, plain.data(), n, out_path);
                after_chunk();
              });
  if (!gcm.finish_decrypt(tag))
    throw QuarantineError("encrypted quarantine content authentication failed");
  result.sha256 = sha.hex_digest();
  return result;
}

Written hash_regular_file(const StateFolder& entry, const std::string& name) {
  validate_regular_content(entry, name);
  Sha256 sha;
  Written result;
  read_chunks(entry, name,
              "cannot verify quarantine content: ", [&](const unsigned char* data, std::size_t n) {
                sha.update(data, n);
                result.size += static_cast<int64_t>(n);
              });
  result.sha256 = sha.hex_digest();
  return result;
}

Written copy_legacy_content(const StateFolder& entry, int out_fd, const std::string& out_path,
                            const ChunkHook& after_chunk) {
  Written first = hash_regular_file(entry, LEGACY_CONTENT_NAME);
  Sha256 sha;
  Written second;
  read_chunks(entry, LEGACY_CONTENT_NAME, "cannot restore legacy quarantine content: ",
              [&](const unsigned char* data, std::size_t n) {
                platform::write_all(out_fd, data, n, out_path);
                sha.update(data, n);
                second.size += static_cast<int64_t>(n);
                after_chunk();
              });
  second.sha256 = sha.hex_digest();
  if (second.sha256 != first.sha256 || second.size != first.size)
    throw QuarantineError("legacy restore copy verification failed");
  return first;
}

// The non-waiting lock that keeps two restores of one entry from losing each other's history
// item. Its file is never removed: removing a lock file that another process may be opening
// would let two holders in.
FileLock lock_restore(const StateFolder& quarantine, const std::string& entry_id) {
  std::optional<FileLock> lock = quarantine.try_lock(restore_lock_name(entry_id), 0600);
  if (!lock) throw QuarantineError("another restore of this quarantine entry is in progress");
  return std::move(*lock);
}

// The hidden temporaries of one entry's restores carry its id, so that what a killed restore
// left can be told from anything else.
std::string temporary_prefix(const std::string& entry_id) {
  return std::string(RESTORE_TEMP_PREFIX) + entry_id + ".";
}

// The named temporaries of an entry's restores that could outlive their restore: each is
// written down before it exists and forgotten once it is gone, so the next restore of the
// entry (serialised with this one by the entry's lock) finds and removes what a killed one
// left, wherever it restored to.
class PendingRecord {
 public:
  PendingRecord(const StateFolder& folder, const std::string& entry_id)
      : folder_(folder),
        name_(restore_pending_name(entry_id)),
        prefix_(temporary_prefix(entry_id)) {
    try {
      const std::optional<BoundedRead> read =
          folder_.read_if_present(name_, MAX_PENDING_RECORD_BYTES);
      if (!read || read->too_large) return;
      const json::Value value = json::strict_json_loads(read->bytes, MAX_PENDING_RECORD_VALUES);
      if (value.is_array()) items_ = value.as_array();
    } catch (const std::exception&) {
      // Not one this program wrote: nothing is known to be left.
    }
  }

  // Removes every temporary a killed restore of the entry left; keeps in the record those it
  // cannot reach now (a folder on a disk that is not attached), for a later restore.
  void clean_up() {
    if (items_.empty()) return;
    json::Array kept;
    for (json::Value& item : items_)
      if (!remove_leftover(item)) kept.push_back(std::move(item));
    items_ = std::move(kept);
    save();
  }

  void add(const std::string& directory, const std::string& name) {
    items_.push_back(json::Value{{"directory", directory}, {"name", name}});
    save();
  }

  void forget(const std::string& directory, const std::string& name) {
    const json::Value item{{"directory", directory}, {"name", name}};
    std::erase(items_, item);
    save();
  }

 private:
  // Whether the item's temporary is gone (or the item is none of this entry's).
  bool remove_leftover(const json::Value& item) const {
    const json::Value* directory = item.find("directory");
    const json::Value* name = item.find("name");
    if (!directory || !name || !directory->is_string() || !name->is_string()) return true;
    const std::string& text = name->as_string();
    if (!text.starts_with(prefix_) || text.find_first_of("/\\") != std::string::npos) return true;
    try {
      const platform::UniqueFd dir = open_named_directory(directory->as_string());
      platform::unlink_at(dir.get(), text, join_path(directory->as_string(), text));
    } catch (const OsError& e) {
      return e.err() == ENOENT;
    }
    return true;
  }

  void save() {
    // A record that is already gone is what an empty one means.
    if (items_.empty()) {
      folder_.remove(name_);
    } else {
      folder_.write_json(name_, json::Value(items_), 0600);
    }
  }

  const StateFolder& folder_;
  std::string name_;
  std::string prefix_;
  json::Array items_;
};

// Turns a failure to link the restored file to the target's name into the refusal that
// names its cause.
[[noreturn]] void refuse_publishing(const OsError& e, const std::string& target) {
  switch (e.err()) {
    case EEXIST:
      throw QuarantineError("restore destination appeared during restore: " + target);
    case EPERM:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EXDEV:
    case ENOSYS:
      throw QuarantineError(
          "filesystem does not support the required no-overwrite restore operation");
    default:
      throw QuarantineError(std::string("cannot create restore destination: ") + e.what());
  }
}

// Where a restore writes the content before the target's name exists: a file without a name
// in the target's directory where the file system offers one, so that a restore killed at
// any moment leaves no decrypted byte under any name; else a hidden temporary named after
// the entry and written down in its pending record before it exists. Either goes away with
// this object unless it was published.
class RestoreOutput {
 public:
  RestoreOutput(const HeldName& target, PendingRecord& pending, const std::string& entry_id,
                bool named_only)
      : target_(target), pending_(pending), directory_(parent_path(target.path)) {
    if (!named_only) fd_ = platform::try_create_unnamed_at(target.dir, 0600, target.path);
    if (fd_.valid()) {
      path_ = target.path;
      return;
    }
    for (int attempt = 0;; ++attempt) {
      std::string name = temporary_prefix(entry_id) + platform::random_text(12, SUFFIX_ALPHABET);
      path_ = join_path(directory_, name);
      pending_.add(directory_, name);
      try {
        fd_ = platform::create_exclusive_at(target.dir, name, 0600, path_);
        name_ = std::move(name);
        return;
      } catch (const OsError& e) {
        pending_.forget(directory_, name);
        if (e.err() != EEXIST || attempt >= 100) throw;
      }
    }
  }

  ~RestoreOutput() {
    fd_.reset();
    if (name_.empty()) return;
    try {
      platform::unlink_at(target_.dir, name_, path_);
    } catch (const OsError& e) {
      if (e.err() != ENOENT) return;  // stays in the record for the next restore
    }
    try {
      pending_.forget(directory_, name_);
    } catch (const std::system_error&) {
    }
  }

  RestoreOutput(const RestoreOutput&) = delete;
  RestoreOutput& operator=(const RestoreOutput&) = delete;

  int fd() const { return fd_.get(); }
  // The path for messages: the temporary's, or the target's for a file without a name.
  const std::string& path() const { return path_; }

  // Closes a named temporary once its content is complete and synced, so that its name is
  // the only way to it (on Windows an open handle keeps a removed name alive until it closes).
  // A file without a name stays open: its descriptor is the only way to it.
  void finish_writing() {
    if (!name_.empty()) fd_.reset();
  }

  // Gives the complete, verified content the target's name, which must still be free. From
  // here on the file is restored.
  void publish() {
    try {
      if (name_.empty()) {
        platform::link_unnamed_at(fd_.get(), target_.dir, target_.name, target_.path);
      } else {
        platform::link_at(target_.dir, name_, target_.name, target_.path);
      }
    } catch (const OsError& e) {
      refuse_publishing(e, target_.path);
    }
    fd_.reset();
  }

  // Removes the published file's temporary name, if it has one. Returns what went wrong, or
  // nothing; a name that stays is kept in the pending record for the next restore.
  std::string drop_temporary_name() {
    if (name_.empty()) return {};
    const std::string name = std::move(name_);
    name_.clear();
    try {
      platform::unlink_at(target_.dir, name, path_);
    } catch (const OsError& e) {
      return e.what();
    }
    try {
      pending_.forget(directory_, name);
    } catch (const std::system_error&) {
      // The next restore finds the name gone and forgets it then.
    }
    return {};
  }

 private:
  const HeldName& target_;
  PendingRecord& pending_;
  std::string directory_;
  platform::UniqueFd fd_;
  std::string name_;  // the temporary's name; empty for a file without one (or once gone)
  std::string path_;
};

// The restore target: destination if given, else the entry's former path; absolute.
std::string restore_target(const json::Value& metadata,
                           const std::optional<std::string>& destination) {
  if (destination) return absolute_path(*destination);
  // Legacy metadata is not typed by its reader; a path that is not text cannot be a target.
  const json::Value& original = *metadata.find("original_path");
  if (!original.is_string()) throw QuarantineError("quarantine metadata original path is invalid");
  return absolute_path(original.as_string());
}

// Opens the target's directory once: links above it resolved, the directory itself no link.
// The restore creates, links and cleans up relative to this descriptor only.
// Refuses a target where something exists; a directory named as the destination gets the
// hint that the destination is the new file's own path.
[[noreturn]] void refuse_existing_target(const std::string& target,
                                         const platform::FileStatus& status,
                                         const std::string& file_name) {
  std::string message = "restore destination already exists: " + target;
  if (status.is_directory() && !status.is_link()) {
    message += "; it is a directory: name a new file inside it";
    if (!file_name.empty()) message += ", such as " + join_path(target, file_name);
  }
  throw QuarantineError(message);
}

HeldName hold_restore_parent(const std::string& target, const std::string& file_name) {
  const std::string parent = parent_path(target);
  HeldName held;
  held.name = base_name(target);
  held.path = target;
  try {
    held.owned = open_named_directory(parent);
  } catch (const OsError& e) {
    // Name the cause as the parent's own status shows it: a link or a file there makes it no
    // real directory.
    int err = 0;
    if (!platform::try_lstat(parent, &err))
      throw QuarantineError("restore parent is unavailable: " + os_text(err, parent));
    if (e.err() == ELOOP || e.err() == ENOTDIR)
      throw QuarantineError("restore parent must be an existing, non-reparse directory: " + parent);
    throw QuarantineError("restore parent is unavailable: " + os_text(e.err(), parent));
  }
  held.dir = held.owned.get();
  if (const auto status = platform::try_lstat_at(held.dir, held.name))
    refuse_existing_target(target, *status, file_name);
  return held;
}

// Writes the entry's verified content, with its mode and times, into the restore output and
// returns what was written. Nothing has the target's name yet.
Written write_content(const json::Value& metadata, const StateFolder& entry, RestoreOutput& out,
                      const std::string& target, const std::string& state_dir,
                      const VaultOptions& options) {
  const ChunkHook after_chunk = [&] {
    if (options.hook) options.hook(HookPoint::RestoreChunk, target);
  };
  Written written =
      is_current(metadata)
          ? decrypt_content(entry, out.fd(), out.path(), metadata, state_dir, after_chunk)
          : copy_legacy_content(entry, out.fd(), out.path(), after_chunk);
  platform::fsync_fd(out.fd(), out.path());
  if (written.sha256 != metadata.find("sha256")->as_string() ||
      written.size != metadata.find("size")->as_int())
    throw QuarantineError("quarantine content failed its SHA-256 or size check");
  if (const json::Value& mode = *metadata.find("original_mode"); mode.is_int64())
    platform::try_chmod_fd(out.fd(), static_cast<uint32_t>(mode.as_int()) & 0777);
  // Times are set on the open file: linking and unlinking names leave them alone.
  if (const json::Value& ns = *metadata.find("original_modified_ns"); ns.is_int64()) {
    try {
      platform::set_fd_times_ns(out.fd(), ns.as_int(), ns.as_int(), out.path());
    } catch (const OsError&) {
    }
  }
  out.finish_writing();
  return written;
}

// The metadata after this restore: state "restored" and the history with the new item (its
// time taken now, and again once the file is published). Refused before anything is written
// when the document would outgrow what the reader accepts, which only an entry made by hand
// or by an earlier version can come to.
json::Value restored_metadata(const json::Value& metadata, const std::string& target) {
  json::Array history = metadata.find("restore_history")->as_array();
  append_restore_history(history,
                         json::Value{{"restored_at", format_utc()}, {"destination", target}});
  json::Value updated = metadata;
  updated.set("restore_history", std::move(history));
  updated.set("state", "restored");
  if (metadata_file_bytes(updated) > MAX_METADATA_BYTES)
    throw QuarantineError("restore would make the quarantine metadata larger than " +
                          std::to_string(MAX_METADATA_BYTES) + " bytes");
  return updated;
}

}  // namespace

std::string restore_lock_path(const std::string& state_dir, const std::string& entry_id) {
  // Beside the entries directory, as the feed and watch locks sit beside what they guard: the
  // entries directory keeps nothing but entries and the temporaries of entries being built.
  return join_path(join_path(state_dir, QUARANTINE_FOLDER), restore_lock_name(entry_id));
}

std::string restore_pending_path(const std::string& state_dir, const std::string& entry_id) {
  return join_path(join_path(state_dir, QUARANTINE_FOLDER), restore_pending_name(entry_id));
}

json::Value restore_entry(const std::string& entry_id, const std::string& state_dir,
                          const std::optional<std::string>& destination,
                          const VaultOptions& options) {
  const std::string id = validate_entry_id(entry_id);
  // An unknown id is refused before any lock file is made for it.
  const std::optional<StateFolder> entries = StateFolder::open_existing(state_dir, ENTRIES_FOLDER);
  std::optional<StateFolder> found;
  try {
    if (entries) found = entries->existing_folder(id);
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot read quarantine metadata: ") + e.what());
  }
  if (!found) throw QuarantineError("no quarantine entry with id " + id);
  const StateFolder entry = std::move(*found);
  const StateFolder quarantine(state_dir, QUARANTINE_FOLDER, false);
  const FileLock lock = lock_restore(quarantine, id);
  try {
    entry.remove(LEGACY_RESTORE_LOCK_NAME);
  } catch (const OsError&) {
  }
  PendingRecord pending(quarantine, id);
  pending.clean_up();
  const json::Value metadata = read_metadata(entry, state_dir);

  const std::string target = restore_target(metadata, destination);
  // Every restore is recorded with its path, and one history item must fit the bound kept for
  // the history whatever the path: no longer than the system's paths.
  if (target.size() >= platform::path_bytes_limit())
    throw QuarantineError("restore destination path is too long: " + target);
  const json::Value& original = *metadata.find("original_path");
  const std::string file_name = original.is_string() ? base_name(original.as_string()) : "";
  if (const auto status = platform::try_lstat(target))
    refuse_existing_target(target, *status, file_name);
  const HeldName held = hold_restore_parent(target, file_name);
  json::Value updated = restored_metadata(metadata, target);

  RestoreOutput out(held, pending, id, options.named_restore_temporary);
  const Written written = write_content(metadata, entry, out, target, state_dir, options);
  // The entry's record of this restore is complete and synced beside the old one before the
  // file gets its name, so that once it has it a rename is all that is left to record.
  (*updated.find("restore_history")->as_array().back().find("restored_at")) = format_utc();
  StagedMetadata staged = stage_metadata(entry, updated, state_dir);
  if (options.hook) options.hook(HookPoint::BeforeLink, target);
  out.publish();

  // The file is restored: whatever fails from here on is reported as what could not be done
  // after it, never as a failed restore.
  std::vector<std::string> unrecorded;
  try {
    if (options.hook) options.hook(HookPoint::Published, target);
    staged.file.commit();
  } catch (const std::system_error& e) {
    unrecorded.push_back(std::string("the restore could not be recorded in the entry: ") +
                         e.what());
  }
  if (const std::string failure = out.drop_temporary_name(); !failure.empty())
    unrecorded.push_back(
        "its temporary name could not be removed (the next restore of the "
        "entry removes it): " +
        failure);
  if (!unrecorded.empty()) {
    std::string message = "quarantine entry " + id + " was restored to " + target + ", but ";
    for (std::size_t i = 0; i < unrecorded.size(); ++i)
      message += (i ? "; and " : "") + unrecorded[i];
    throw QuarantineError(message);
  }
  return json::Value{{"id", id},
                     {"state", "restored"},
                     {"destination", target},
                     {"sha256", written.sha256},
                     {"size", written.size},
                     {"recovery_copy_retained", true},
                     {"encrypted", is_current(metadata)}};
}

}  // namespace pellor_tessel::vault
