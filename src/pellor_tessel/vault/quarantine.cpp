#include "pellor_tessel/vault/quarantine.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/encoding.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/core/uuid.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/vault/cairn.hpp"
#include "pellor_tessel/vault/crypto_vault.hpp"

namespace pellor_tessel::vault {
namespace {

constexpr std::string_view SUFFIX_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr const char* STATES[] = {"copy_ready", "quarantined", "copy_only", "restored"};
constexpr const char* LEGACY_FIELDS[] = {"schema",          "id",
                                         "state",           "original_path",
                                         "sha256",          "size",
                                         "original_mode",   "original_modified_ns",
                                         "created_at",      "quarantined_at",
                                         "restore_history", "matches"};
constexpr const char* V2_EXTRA_FIELDS[] = {"cairn", "vault", "content_tag", "metadata_mac"};
constexpr const char* AAD_FIELDS[] = {"schema",
                                      "id",
                                      "original_path",
                                      "sha256",
                                      "size",
                                      "original_mode",
                                      "original_modified_ns",
                                      "created_at",
                                      "matches",
                                      "cairn"};

constexpr std::string_view RESTORE_TEMP_PREFIX = ".ambrel-restore.";
// Where earlier versions kept the restore lock, inside the entry; removed when met.
constexpr const char* LEGACY_RESTORE_LOCK_NAME = ".restore.lock";

void call_hook(const VaultOptions& options, HookPoint point, const std::string& path) {
  if (options.hook) options.hook(point, path);
}

std::string os_text(int err, const std::string& path) {
  return OsError(err, path).what();
}

// Removes a directory tree below the state directory on scope exit unless committed.
class RemoveTreeGuard {
 public:
  explicit RemoveTreeGuard(std::string path) : path_(std::move(path)) {}
  ~RemoveTreeGuard() {
    if (!committed_) platform::remove_tree(path_);
  }
  RemoveTreeGuard(const RemoveTreeGuard&) = delete;
  RemoveTreeGuard& operator=(const RemoveTreeGuard&) = delete;
  void commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

// Removes one name from a held directory on scope exit unless committed; by descriptor, so
// the clean-up reaches the directory the name was created in whatever became of its path.
class UnlinkAtGuard {
 public:
  UnlinkAtGuard(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  ~UnlinkAtGuard() {
    if (committed_) return;
    try {
      platform::unlink_at(dir_fd_, name_, name_);
    } catch (const OsError&) {
    }
  }
  UnlinkAtGuard(const UnlinkAtGuard&) = delete;
  UnlinkAtGuard& operator=(const UnlinkAtGuard&) = delete;
  void commit() { committed_ = true; }

 private:
  int dir_fd_;
  std::string name_;
  bool committed_ = false;
};

// A name inside a directory that is held open: every later step acts on this one directory
// object, never on whatever the path names at that moment.
struct HeldName {
  platform::UniqueFd dir;
  std::string name;
  std::string path;  // for messages only
};

struct SourceSnapshot {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  uint32_t mode = 0;
};

SourceSnapshot snapshot_of(const platform::FileStatus& st) {
  return SourceSnapshot{st.device, st.inode, st.size, st.mtime_ns, st.mode & 07777};
}

// Permissions are deliberately not compared: a chmod alone is not a different file.
bool same_snapshot(const SourceSnapshot& a, const SourceSnapshot& b) {
  if (a.device != b.device || a.size != b.size || a.modified_ns != b.modified_ns) return false;
  if (a.inode != 0 && b.inode != 0 && a.inode != b.inode) return false;
  return true;
}

bool is_absolute(const std::string& path) {
  return !path.empty() && absolute_unnormalized(path) == path;
}

// Opens the source's directory with no link at any component. A link on the way makes the
// path name something other than what the scan may have seen, so it is refused like a link
// in the file's own place.
HeldName hold_source(const std::string& source) {
  HeldName held{platform::UniqueFd(), base_name(source), source};
  try {
    held.dir = platform::open_directory_no_links(parent_path(source));
  } catch (const OsError& e) {
    if (e.err() == ELOOP)
      throw QuarantineError("quarantine source must be a regular, non-link file");
    throw QuarantineError("cannot inspect source file: " + os_text(e.err(), source));
  }
  return held;
}

SourceSnapshot inspect_regular_source(const HeldName& source) {
  int err = 0;
  const auto st = platform::try_lstat_at(source.dir.get(), source.name, &err);
  if (!st) throw QuarantineError("cannot inspect source file: " + os_text(err, source.path));
  if (!st->is_regular() || st->is_link())
    throw QuarantineError("quarantine source must be a regular, non-link file");
  return snapshot_of(*st);
}

json::Value aad_projection(const json::Value& metadata) {
  json::Value projection = json::Value::object();
  for (const char* field : AAD_FIELDS)
    if (const json::Value* v = metadata.find(field)) projection.set(field, *v);
  return projection;
}

std::string aad_bytes(const json::Value& metadata) {
  return json::canonical_json_bytes(aad_projection(metadata));
}

struct EncryptedContent {
  std::string sha256;
  std::string tag;
};

struct ContentCipher {
  const SecretBytes& key;
  std::string_view nonce;
  std::string_view aad;
};

EncryptedContent encrypt_regular_source(const HeldName& source, const std::string& destination,
                                        const SourceSnapshot& expected, const ContentCipher& cipher,
                                        const VaultOptions& options) {
  platform::UniqueFd in;
  try {
    in = platform::open_read_at_nofollow(source.dir.get(), source.name, source.path);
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

  platform::UniqueFd out = platform::create_exclusive(destination, 0600);
  RemoveTreeGuard guard(destination);
  std::vector<unsigned char> plain(COPY_CHUNK_BYTES);
  std::vector<unsigned char> encrypted(COPY_CHUNK_BYTES);
  while (true) {
    platform::check_interrupt();
    const std::size_t n = platform::read_some(in.get(), plain.data(), plain.size(), source.path);
    if (n == 0) break;
    sha.update(plain.data(), n);
    gcm.update(plain.data(), n, encrypted.data());
    platform::write_all(out.get(), encrypted.data(), n, destination);
    call_hook(options, HookPoint::EncryptChunk, source.path);
  }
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

json::Value write_v2_metadata(const std::string& path, const json::Value& metadata,
                              const std::string& state_dir) {
  const DeviceRoot device = load_device_root(state_dir, false);
  json::Value signed_metadata = sign_metadata(device, metadata);
  atomic_write_json(path, signed_metadata, 0600);
  return signed_metadata;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::string validate_entry_id(const std::string& text) {
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Recognise every usual notation (URN prefix, braces, hyphens or none) so that a real UUID
  // in the wrong notation gets the more helpful message.
  std::string_view rest = lower;
  if (rest.starts_with("urn:uuid:")) rest.remove_prefix(9);
  if (rest.size() >= 2 && rest.front() == '{' && rest.back() == '}')
    rest = rest.substr(1, rest.size() - 2);
  std::string digits;
  for (char c : rest)
    if (c != '-') digits += c;
  if (digits.size() != 32 || !std::all_of(digits.begin(), digits.end(), is_hex_digit))
    throw QuarantineError("quarantine entry ID must be a UUID");
  std::string canonical = digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" +
                          digits.substr(12, 4) + "-" + digits.substr(16, 4) + "-" +
                          digits.substr(20, 12);
  if (canonical != lower) throw QuarantineError("quarantine entry ID must use canonical UUID form");
  return canonical;
}

bool valid_sha256(const json::Value& value) {
  return value.is_string() && value.as_string().size() == 64 &&
         std::all_of(value.as_string().begin(), value.as_string().end(), is_hex_digit);
}

bool has_fields(const json::Value& object, bool current) {
  const std::size_t expected =
      std::size(LEGACY_FIELDS) + (current ? std::size(V2_EXTRA_FIELDS) : 0);
  if (object.size() != expected) return false;
  for (const char* f : LEGACY_FIELDS)
    if (!object.contains(f)) return false;
  if (current)
    for (const char* f : V2_EXTRA_FIELDS)
      if (!object.contains(f)) return false;
  return true;
}

std::string decode_content_tag(const json::Value& value) {
  return decode_base64_member(value, "vault content tag", TAG_BYTES);
}

bool is_current(const json::Value& metadata) {
  const json::Value* schema = metadata.find("schema");
  return schema && schema->is_string() && schema->as_string() == METADATA_SCHEMA;
}

// The metadata file's bytes, refused past MAX_METADATA_BYTES.
std::string read_metadata_text(const std::string& path) {
  BoundedRead read;
  try {
    read = read_bounded_file(path, MAX_METADATA_BYTES);
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot read quarantine metadata: ") + e.what());
  }
  if (read.too_large) throw QuarantineError("quarantine metadata is unexpectedly large");
  return std::move(read.bytes);
}

// The members both formats share: names, identity, digest, size, state and lists.
void check_common_members(const json::Value& metadata, bool current, const std::string& name) {
  const json::Value* id = metadata.find("id");
  if (!has_fields(metadata, current) || !id->is_string() || id->as_string() != name)
    throw QuarantineError("quarantine metadata fields or identity are invalid");
  if (!valid_sha256(*metadata.find("sha256")))
    throw QuarantineError("quarantine metadata digest is invalid");
  const json::Value& size = *metadata.find("size");
  if (!size.is_int64() || size.as_int() < 0)
    throw QuarantineError("quarantine metadata size is invalid");
  const json::Value& state = *metadata.find("state");
  if (!state.is_string() || std::none_of(std::begin(STATES), std::end(STATES),
                                         [&](const char* s) { return state.as_string() == s; }))
    throw QuarantineError("quarantine state is invalid");
  if (!metadata.find("restore_history")->is_array() || !metadata.find("matches")->is_array())
    throw QuarantineError("quarantine metadata lists are invalid");
}

// The current format's MAC, envelope, content tag and provenance record.
void check_current_members(const json::Value& metadata, const std::string& name,
                           const std::string& state_dir) {
  const DeviceRoot device = load_device_root(state_dir, false);
  verify_metadata(device, metadata);
  (void)VaultEnvelope::from_json(*metadata.find("vault"));
  if (metadata.find("vault")->find("device_key_protection")->as_string() != device.protection)
    throw QuarantineError("vault device-key protection record is inconsistent");
  decode_content_tag(*metadata.find("content_tag"));
  validate_quarantine_record(*metadata.find("cairn"), name, metadata.find("sha256")->as_string());
}

json::Value read_metadata(const std::string& entry_dir, const std::string& state_dir) {
  const std::string raw = read_metadata_text(join_path(entry_dir, METADATA_NAME));
  json::Value metadata;
  try {
    metadata = json::strict_json_loads(raw);
  } catch (const json::ParseError& e) {
    throw QuarantineError(std::string("invalid quarantine metadata: ") + e.what());
  }
  if (!metadata.is_object()) throw QuarantineError("quarantine metadata must be an object");
  const json::Value* schema = metadata.find("schema");
  const bool current = is_current(metadata);
  const bool legacy =
      schema && schema->is_string() && schema->as_string() == LEGACY_METADATA_SCHEMA;
  if (!current && !legacy) throw QuarantineError("unsupported quarantine metadata schema");
  const std::string name = base_name(entry_dir);
  check_common_members(metadata, current, name);
  if (current) check_current_members(metadata, name, state_dir);
  return metadata;
}

// Checks the content file without following a link; returns its status.
platform::FileStatus validate_regular_content(const std::string& path) {
  int err = 0;
  const auto st = platform::try_lstat(path, &err);
  if (!st) throw QuarantineError("cannot inspect quarantine content: " + os_text(err, path));
  if (!st->is_regular() || st->is_link())
    throw QuarantineError("quarantine content is not a regular, non-link file");
  return *st;
}

struct Written {
  std::string sha256;
  int64_t size = 0;
};

Written decrypt_content(const std::string& content_path, int out_fd, const std::string& out_path,
                        const json::Value& metadata, const std::string& state_dir) {
  const platform::FileStatus st = validate_regular_content(content_path);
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
  std::vector<unsigned char> encrypted(COPY_CHUNK_BYTES);
  std::vector<unsigned char> plain(COPY_CHUNK_BYTES);
  try {
    platform::UniqueFd in = platform::open_read_nofollow(content_path);
    while (true) {
      platform::check_interrupt();
      const std::size_t n =
          platform::read_some(in.get(), encrypted.data(), encrypted.size(), content_path);
      if (n == 0) break;
      gcm.update(encrypted.data(), n, plain.data());
      sha.update(plain.data(), n);
      result.size += static_cast<int64_t>(n);
      platform::write_all(out_fd, plain.data(), n, out_path);
    }
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot decrypt quarantine content: ") + e.what());
  }
  if (!gcm.finish_decrypt(tag))
    throw QuarantineError("encrypted quarantine content authentication failed");
  result.sha256 = sha.hex_digest();
  return result;
}

Written hash_regular_file(const std::string& path) {
  validate_regular_content(path);
  Sha256 sha;
  Written result;
  std::vector<unsigned char> buffer(COPY_CHUNK_BYTES);
  try {
    platform::UniqueFd in = platform::open_read_nofollow(path);
    while (true) {
      platform::check_interrupt();
      const std::size_t n = platform::read_some(in.get(), buffer.data(), buffer.size(), path);
      if (n == 0) break;
      sha.update(buffer.data(), n);
      result.size += static_cast<int64_t>(n);
    }
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot verify quarantine content: ") + e.what());
  }
  result.sha256 = sha.hex_digest();
  return result;
}

Written copy_legacy_content(const std::string& content_path, int out_fd,
                            const std::string& out_path) {
  Written first = hash_regular_file(content_path);
  Sha256 sha;
  Written second;
  std::vector<unsigned char> buffer(COPY_CHUNK_BYTES);
  try {
    platform::UniqueFd in = platform::open_read_nofollow(content_path);
    while (true) {
      platform::check_interrupt();
      const std::size_t n =
          platform::read_some(in.get(), buffer.data(), buffer.size(), content_path);
      if (n == 0) break;
      platform::write_all(out_fd, buffer.data(), n, out_path);
      sha.update(buffer.data(), n);
      second.size += static_cast<int64_t>(n);
    }
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot restore legacy quarantine content: ") + e.what());
  }
  second.sha256 = sha.hex_digest();
  if (second.sha256 != first.sha256 || second.size != first.size)
    throw QuarantineError("legacy restore copy verification failed");
  return first;
}

// The non-waiting lock that keeps two restores of one entry from losing each other's history
// item. Its file is never removed: removing a lock file that another process may be opening
// would let two holders in.
FileLock lock_restore(const std::string& state_dir, const std::string& entry_id) {
  std::optional<FileLock> lock =
      FileLock::try_acquire(restore_lock_path(state_dir, entry_id), 0600, true);
  if (!lock) throw QuarantineError("another restore of this quarantine entry is in progress");
  return std::move(*lock);
}

// ---- quarantining --------------------------------------------------------------------------

std::string make_temporary_entry_dir(const std::string& entries, const std::string& entry_id) {
  for (int attempt = 0;; ++attempt) {
    std::string path =
        join_path(entries, "." + entry_id + "." + platform::random_text(8, SUFFIX_ALPHABET));
    try {
      platform::make_directory(path, 0700);
      return path;
    } catch (const OsError& e) {
      if (e.err() != EEXIST || attempt >= 100) throw;
    }
  }
}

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
// it to the entry id. Returns the committed metadata (state "copy_ready"). Nothing is left
// behind when any step fails.
json::Value commit_entry(const FileFinding& finding, const HeldName& source,
                         const SourceSnapshot& snapshot, const std::string& entries,
                         const std::string& state_dir, const VaultOptions& options) {
  const std::string entry_id = random_uuid();
  const std::string created_at = format_utc();
  const std::string temp_dir = make_temporary_entry_dir(entries, entry_id);
  RemoveTreeGuard guard(temp_dir);
  const DeviceRoot device = load_device_root(state_dir, true);
  json::Value metadata = initial_metadata(finding, snapshot, entry_id, created_at);
  const std::string aad = aad_bytes(metadata);
  auto [envelope, content_key] = create_envelope(device, entry_id, aad);
  platform::try_chmod(temp_dir, 0700);
  const EncryptedContent content =
      encrypt_regular_source(source, join_path(temp_dir, CONTENT_NAME), snapshot,
                             ContentCipher{content_key, envelope.content_nonce, aad}, options);
  content_key.wipe();
  if (content.sha256 != finding.sha256)
    throw QuarantineError("source no longer matches the verified scan finding");
  metadata.set("vault", envelope.to_json(device.protection));
  metadata.set("content_tag", base64_encode(content.tag));
  metadata = sign_metadata(device, metadata);
  atomic_write_json(join_path(temp_dir, METADATA_NAME), metadata, 0600);
  platform::rename_path(temp_dir, join_path(entries, entry_id));
  guard.commit();
  // The source is only ever removed once the commit is durable.
  platform::fsync_directory(entries);
  return metadata;
}

// Removes the source if it is still the file that was copied. Returns the partial outcome's
// message, or nothing when the file is gone. The check and the removal go through the same
// directory descriptor the copy was read through.
std::string remove_source(const HeldName& source, const SourceSnapshot& copied,
                          const VaultOptions& options) {
  const std::string not_removed =
      "authenticated recovery copy created, but original could not be removed: ";
  int err = 0;
  const auto now = platform::try_lstat_at(source.dir.get(), source.name, &err);
  if (!now) return not_removed + os_text(err, source.path);
  if (!same_snapshot(snapshot_of(*now), copied))
    return "authenticated recovery copy created, but source changed before removal";
  call_hook(options, HookPoint::BeforeRemoval, source.path);
  try {
    platform::unlink_at(source.dir.get(), source.name, source.path);
  } catch (const OsError& e) {
    return not_removed + e.what();
  }
  return {};
}

// ---- restoring -----------------------------------------------------------------------------

// The restore target: destination if given, else the entry's former path; absolute.
std::string restore_target(const json::Value& metadata,
                           const std::optional<std::string>& destination) {
  if (destination) return absolute_path(*destination);
  // Legacy metadata is not typed by its reader; a path that is not text cannot be a target.
  const json::Value& original = *metadata.find("original_path");
  if (!original.is_string()) throw QuarantineError("quarantine metadata original path is invalid");
  return absolute_path(original.as_string());
}

// Opens the target's directory once, refusing a link at any component; the restore creates,
// links and cleans up relative to this descriptor only.
HeldName hold_restore_parent(const std::string& target) {
  const std::string parent = parent_path(target);
  HeldName held{platform::UniqueFd(), base_name(target), target};
  try {
    held.dir = platform::open_directory_no_links(parent);
  } catch (const OsError& e) {
    // Name the cause as the parent's own status shows it; a link or a file on the way makes
    // it no real directory.
    int err = 0;
    if (!platform::try_lstat(parent, &err))
      throw QuarantineError("restore parent is unavailable: " + os_text(err, parent));
    if (e.err() == ELOOP || e.err() == ENOTDIR)
      throw QuarantineError("restore parent must be an existing, non-reparse directory");
    throw QuarantineError("restore parent is unavailable: " + os_text(e.err(), parent));
  }
  if (platform::try_lstat_at(held.dir.get(), held.name))
    throw QuarantineError("restore destination already exists: " + target);
  return held;
}

std::pair<platform::UniqueFd, std::string> create_restore_temporary(const HeldName& parent) {
  for (int attempt = 0;; ++attempt) {
    std::string name =
        std::string(RESTORE_TEMP_PREFIX) + platform::random_text(12, SUFFIX_ALPHABET);
    try {
      platform::UniqueFd fd = platform::create_exclusive_at(
          parent.dir.get(), name, 0600, join_path(parent_path(parent.path), name));
      return {std::move(fd), std::move(name)};
    } catch (const OsError& e) {
      if (e.err() != EEXIST || attempt >= 100) throw;
    }
  }
}

// Links the verified temporary to the target name, which must still be free.
void publish_restored(const HeldName& target, const std::string& temp_name) {
  try {
    platform::link_at(target.dir.get(), temp_name, target.name, target.path);
  } catch (const OsError& e) {
    switch (e.err()) {
      case EEXIST:
        throw QuarantineError("restore destination appeared during restore: " + target.path);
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
}

// Writes the entry's verified content to a new file at the target and returns what was
// written. Plaintext exists only under a hidden temporary name until every check passed; the
// temporary is gone afterwards whatever happened.
Written restore_content(const json::Value& metadata, const std::string& entry_dir,
                        const HeldName& target, const std::string& state_dir,
                        const VaultOptions& options) {
  auto [out, temp_name] = create_restore_temporary(target);
  const std::string temp_path = join_path(parent_path(target.path), temp_name);
  UnlinkAtGuard guard(target.dir.get(), temp_name);
  Written written =
      is_current(metadata)
          ? decrypt_content(join_path(entry_dir, CONTENT_NAME), out.get(), temp_path, metadata,
                            state_dir)
          : copy_legacy_content(join_path(entry_dir, LEGACY_CONTENT_NAME), out.get(), temp_path);
  platform::fsync_fd(out.get(), temp_path);
  if (written.sha256 != metadata.find("sha256")->as_string() ||
      written.size != metadata.find("size")->as_int())
    throw QuarantineError("quarantine content failed its SHA-256 or size check");
  if (const json::Value& mode = *metadata.find("original_mode"); mode.is_int64())
    platform::try_chmod_fd(out.get(), static_cast<uint32_t>(mode.as_int()) & 0777);
  // Times are set on the open file: linking and unlinking names leave them alone.
  if (const json::Value& ns = *metadata.find("original_modified_ns"); ns.is_int64()) {
    try {
      platform::set_fd_times_ns(out.get(), ns.as_int(), ns.as_int(), temp_path);
    } catch (const OsError&) {
    }
  }
  out.reset();
  call_hook(options, HookPoint::BeforeLink, target.path);
  publish_restored(target, temp_name);
  platform::unlink_at(target.dir.get(), temp_name, temp_path);
  guard.commit();
  return written;
}

void record_restore(json::Value& metadata, const std::string& entry_dir, const std::string& target,
                    const std::string& state_dir) {
  json::Array history = metadata.find("restore_history")->as_array();
  history.push_back(json::Value{{"restored_at", format_utc()}, {"destination", target}});
  if (history.size() > MAX_RESTORE_HISTORY)
    history.erase(history.begin(),
                  history.end() - static_cast<std::ptrdiff_t>(MAX_RESTORE_HISTORY));
  metadata.set("restore_history", std::move(history));
  metadata.set("state", "restored");
  const std::string metadata_path = join_path(entry_dir, METADATA_NAME);
  if (is_current(metadata))
    write_v2_metadata(metadata_path, metadata, state_dir);
  else
    atomic_write_json(metadata_path, metadata, 0600);
}

}  // namespace

std::string restore_lock_path(const std::string& state_dir, const std::string& entry_id) {
  // Beside the entries directory, as the feed and watch locks sit beside what they guard: the
  // entries directory keeps nothing but entries and the temporaries of entries being built.
  return join_path(parent_path(quarantine_entries_dir(state_dir)),
                   ".restore-" + entry_id + ".lock");
}

json::Value quarantine_finding(const FileFinding& finding, const std::string& state_dir) {
  return quarantine_finding_with(finding, state_dir, VaultOptions{});
}

json::Value quarantine_finding_with(const FileFinding& finding, const std::string& state_dir,
                                    const VaultOptions& options) {
  if (!is_absolute(finding.path))
    throw QuarantineError("quarantine requires an absolute source path");
  const HeldName source = hold_source(finding.path);
  const SourceSnapshot snapshot = inspect_regular_source(source);
  if (snapshot.size != finding.size)
    throw QuarantineError("source no longer matches the verified scan finding");

  const std::string entries = quarantine_entries_dir(state_dir);
  platform::make_directories(entries);
  platform::try_chmod(entries, 0700);
  json::Value metadata = commit_entry(finding, source, snapshot, entries, state_dir, options);
  call_hook(options, HookPoint::Committed, source.path);

  const std::string entry_id = metadata.find("id")->as_string();
  const std::string metadata_path = join_path(join_path(entries, entry_id), METADATA_NAME);
  if (const std::string partial = remove_source(source, snapshot, options); !partial.empty()) {
    metadata.set("state", "copy_only");
    write_v2_metadata(metadata_path, metadata, state_dir);
    throw QuarantinePartialError(partial, entry_id);
  }
  metadata.set("state", "quarantined");
  metadata.set("quarantined_at", format_utc());
  return write_v2_metadata(metadata_path, metadata, state_dir);
}

EntryListing list_entries(const std::string& state_dir) {
  EntryListing listing;
  const std::string entries = quarantine_entries_dir(state_dir);
  std::vector<std::string> names;
  try {
    platform::stat(entries);
  } catch (const OsError& e) {
    if (e.err() == ENOENT) return listing;
  }
  try {
    names = platform::list_directory(entries);
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot list quarantine: ") + e.what());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.starts_with(".")) continue;
    try {
      validate_entry_id(name);
      const json::Value metadata = read_metadata(join_path(entries, name), state_dir);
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

json::Value restore_entry(const std::string& entry_id, const std::string& state_dir,
                          const std::optional<std::string>& destination,
                          const VaultOptions& options) {
  const std::string id = validate_entry_id(entry_id);
  const std::string entry_dir = join_path(quarantine_entries_dir(state_dir), id);
  // An unknown id fails as reading its metadata does, before any lock file is made for it.
  if (int err = 0; !platform::try_lstat(entry_dir, &err) && err == ENOENT)
    throw QuarantineError(std::string("cannot read quarantine metadata: ") +
                          OsError(ENOENT, join_path(entry_dir, METADATA_NAME)).what());
  const FileLock lock = lock_restore(state_dir, id);
  try {
    platform::unlink_path(join_path(entry_dir, LEGACY_RESTORE_LOCK_NAME));
  } catch (const OsError&) {
  }
  json::Value metadata = read_metadata(entry_dir, state_dir);

  const std::string target = restore_target(metadata, destination);
  if (platform::lexists(target))
    throw QuarantineError("restore destination already exists: " + target);
  const HeldName held = hold_restore_parent(target);
  const Written written = restore_content(metadata, entry_dir, held, state_dir, options);
  record_restore(metadata, entry_dir, target, state_dir);
  return json::Value{{"id", id},
                     {"state", "restored"},
                     {"destination", target},
                     {"sha256", written.sha256},
                     {"size", written.size},
                     {"recovery_copy_retained", true},
                     {"encrypted", is_current(metadata)}};
}

}  // namespace pellor_tessel::vault
