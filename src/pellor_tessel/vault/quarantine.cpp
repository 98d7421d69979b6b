#include "pellor_tessel/vault/quarantine.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/time.hpp"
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

std::function<void(std::string_view, const std::string&)>& test_hook() {
  static std::function<void(std::string_view, const std::string&)> hook;
  return hook;
}

void run_hook(std::string_view point, const std::string& path) {
  if (test_hook()) test_hook()(point, path);
}

std::string os_text(int err, const std::string& path) {
  return OsError(err, path).what();
}

// Removes a file or a whole directory tree on scope exit unless committed.
class RemoveGuard {
 public:
  explicit RemoveGuard(std::string path) : path_(std::move(path)) {}
  ~RemoveGuard() {
    if (!committed_) platform::remove_tree(path_);
  }
  RemoveGuard(const RemoveGuard&) = delete;
  RemoveGuard& operator=(const RemoveGuard&) = delete;
  void commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

struct SourceSnapshot {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  uint32_t mode = 0;
};

SourceSnapshot _snapshot(const platform::FileStatus& st) {
  return SourceSnapshot{st.device, st.inode, st.size, st.mtime_ns, st.mode & 07777};
}

// Permissions are deliberately not compared: a chmod alone is not a different file.
bool _same_snapshot(const SourceSnapshot& a, const SourceSnapshot& b) {
  if (a.device != b.device || a.size != b.size || a.modified_ns != b.modified_ns) return false;
  if (a.inode != 0 && b.inode != 0 && a.inode != b.inode) return false;
  return true;
}

bool _is_reparse_point(const platform::FileStatus& st) {
  return st.reparse_point;
}

bool is_absolute(const std::string& path) {
  return !path.empty() && absolute_unnormalized(path) == path;
}

SourceSnapshot _inspect_regular_source(const std::string& path) {
  int err = 0;
  const auto st = platform::try_lstat(path, &err);
  if (!st) throw QuarantineError("cannot inspect source file: " + os_text(err, path));
  if (!st->is_regular() || st->is_link() || _is_reparse_point(*st))
    throw QuarantineError("quarantine source must be a regular, non-link file");
  return _snapshot(*st);
}

json::Value _aad_projection(const json::Value& metadata) {
  json::Value projection = json::Value::object();
  for (const char* field : AAD_FIELDS)
    if (const json::Value* v = metadata.find(field)) projection.set(field, *v);
  return projection;
}

std::string aad_bytes(const json::Value& metadata) {
  return json::canonical_json_bytes(_aad_projection(metadata));
}

struct EncryptedContent {
  std::string sha256;
  std::string tag;
};

EncryptedContent _encrypt_regular_source(const std::string& source, const std::string& destination,
                                         const SourceSnapshot& expected,
                                         const SecretBytes& content_key,
                                         std::string_view content_nonce, std::string_view aad) {
  platform::UniqueFd in;
  try {
    in = platform::open_read_nofollow(source);
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot open source file: ") + e.what());
  }
  Sha256Stream sha;
  GcmStream gcm(GcmStream::Direction::Encrypt, content_key, content_nonce, aad);
  const platform::FileStatus opened_status = platform::fstat(in.get(), source);
  const SourceSnapshot opened = _snapshot(opened_status);
  // Catches a file swapped in between the inspection and the open.
  if (!opened_status.is_regular() || !_same_snapshot(opened, expected))
    throw QuarantineError("source file identity changed before quarantine encryption");

  platform::UniqueFd out = platform::create_exclusive(destination, 0600);
  RemoveGuard guard(destination);
  std::vector<unsigned char> plain(COPY_CHUNK_BYTES);
  std::vector<unsigned char> cipher(COPY_CHUNK_BYTES);
  while (true) {
    platform::check_interrupt();
    const std::size_t n = platform::read_some(in.get(), plain.data(), plain.size(), source);
    if (n == 0) break;
    sha.update(plain.data(), n);
    gcm.update(plain.data(), n, cipher.data());
    platform::write_all(out.get(), cipher.data(), n, destination);
    run_hook("encrypt_chunk", source);
  }
  const std::string tag = gcm.finish_encrypt();
  platform::fsync_fd(out.get(), destination);
  const SourceSnapshot after = _snapshot(platform::fstat(in.get(), source));
  const int64_t written = platform::fstat(out.get(), destination).size;
  if (!_same_snapshot(after, opened) || written != opened.size)
    throw QuarantineError("source file changed during quarantine encryption");
  out.reset();
  guard.commit();
  platform::try_chmod(destination, 0600);
  return EncryptedContent{sha.hex_digest(), tag};
}

json::Value _write_v2_metadata(const std::string& path, const json::Value& metadata,
                               const std::string& state_dir) {
  const DeviceRoot device = load_device_root(state_dir, false);
  json::Value signed_metadata = sign_metadata(device, metadata);
  atomic_write_json(path, signed_metadata, 0600);
  return signed_metadata;
}

std::string new_entry_id() {
  std::string bytes = platform::random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  const std::string hex = hex_lower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::string _validate_entry_id(const std::string& text) {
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
  const std::string canonical = digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" +
                                digits.substr(12, 4) + "-" + digits.substr(16, 4) + "-" +
                                digits.substr(20, 12);
  if (canonical != lower) throw QuarantineError("quarantine entry ID must use canonical UUID form");
  return canonical;
}

bool _valid_sha256(const json::Value& value) {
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

std::string _decode_content_tag(const json::Value& value) {
  return decode_base64_member(value, "vault content tag", TAG_BYTES);
}

bool is_current(const json::Value& metadata) {
  const json::Value* schema = metadata.find("schema");
  return schema && schema->is_string() && schema->as_string() == METADATA_SCHEMA;
}

json::Value _read_metadata(const std::string& entry_dir, const std::string& state_dir) {
  const std::string path = join_path(entry_dir, METADATA_NAME);
  const std::string name = base_name(entry_dir);
  std::string raw;
  try {
    if (static_cast<uint64_t>(platform::stat(path).size) > MAX_METADATA_BYTES)
      throw QuarantineError("quarantine metadata is unexpectedly large");
    platform::UniqueFd fd = platform::open_read(path);
    // Read one byte past the limit so a file that grew after the size check is still refused.
    std::vector<char> buffer(MAX_METADATA_BYTES + 1);
    std::size_t total = 0;
    while (total < buffer.size()) {
      const std::size_t n =
          platform::read_some(fd.get(), buffer.data() + total, buffer.size() - total, path);
      if (n == 0) break;
      total += n;
    }
    if (total > MAX_METADATA_BYTES)
      throw QuarantineError("quarantine metadata is unexpectedly large");
    raw.assign(buffer.data(), total);
  } catch (const OsError& e) {
    throw QuarantineError(std::string("cannot read quarantine metadata: ") + e.what());
  }
  json::Value metadata;
  try {
    metadata = json::strict_json_loads(raw);
  } catch (const json::ParseError& e) {
    throw QuarantineError(std::string("invalid quarantine metadata: ") + e.what());
  }
  if (!metadata.is_object()) throw QuarantineError("quarantine metadata must be an object");
  const json::Value* schema = metadata.find("schema");
  const bool current = schema && schema->is_string() && schema->as_string() == METADATA_SCHEMA;
  const bool legacy =
      schema && schema->is_string() && schema->as_string() == LEGACY_METADATA_SCHEMA;
  if (!current && !legacy) throw QuarantineError("unsupported quarantine metadata schema");
  const json::Value* id = metadata.find("id");
  if (!has_fields(metadata, current) || !id->is_string() || id->as_string() != name)
    throw QuarantineError("quarantine metadata fields or identity are invalid");
  if (!_valid_sha256(*metadata.find("sha256")))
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
  if (current) {
    const DeviceRoot device = load_device_root(state_dir, false);
    verify_metadata(device, metadata);
    (void)VaultEnvelope::from_dict(*metadata.find("vault"));
    if (metadata.find("vault")->find("device_key_protection")->as_string() != device.protection)
      throw QuarantineError("vault device-key protection record is inconsistent");
    _decode_content_tag(*metadata.find("content_tag"));
    validate_quarantine_record(*metadata.find("cairn"), name, metadata.find("sha256")->as_string());
  }
  return metadata;
}

// Checks the content file without following a link; returns its status.
platform::FileStatus _validate_regular_content(const std::string& path) {
  int err = 0;
  const auto st = platform::try_lstat(path, &err);
  if (!st) throw QuarantineError("cannot inspect quarantine content: " + os_text(err, path));
  if (!st->is_regular() || st->is_link() || st->reparse_point)
    throw QuarantineError("quarantine content is not a regular, non-link file");
  return *st;
}

struct Written {
  std::string sha256;
  int64_t size = 0;
};

Written _decrypt_content(const std::string& content_path, int out_fd, const std::string& out_path,
                         const json::Value& metadata, const std::string& state_dir) {
  const platform::FileStatus st = _validate_regular_content(content_path);
  if (st.size != metadata.find("size")->as_int())
    throw QuarantineError("encrypted quarantine content size is invalid");
  const DeviceRoot device = load_device_root(state_dir, false);
  const VaultEnvelope envelope = VaultEnvelope::from_dict(*metadata.find("vault"));
  const std::string aad = aad_bytes(metadata);
  const SecretBytes key =
      unwrap_content_key(device, metadata.find("id")->as_string(), envelope, aad);
  const std::string tag = _decode_content_tag(*metadata.find("content_tag"));
  GcmStream gcm(GcmStream::Direction::Decrypt, key, envelope.content_nonce, aad);
  Sha256Stream sha;
  Written result;
  std::vector<unsigned char> cipher(COPY_CHUNK_BYTES);
  std::vector<unsigned char> plain(COPY_CHUNK_BYTES);
  try {
    platform::UniqueFd in = platform::open_read_nofollow(content_path);
    while (true) {
      platform::check_interrupt();
      const std::size_t n =
          platform::read_some(in.get(), cipher.data(), cipher.size(), content_path);
      if (n == 0) break;
      gcm.update(cipher.data(), n, plain.data());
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

Written _hash_regular_file(const std::string& path) {
  _validate_regular_content(path);
  Sha256Stream sha;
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

Written _copy_legacy_content(const std::string& content_path, int out_fd,
                             const std::string& out_path) {
  const Written first = _hash_regular_file(content_path);
  Sha256Stream sha;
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
// item. The lock file lives inside the entry under a hidden name and is never removed.
class RestoreLock {
 public:
  RestoreLock(const std::string& entry_dir, const std::string& state_dir) {
    const std::string path = join_path(entry_dir, RESTORE_LOCK_NAME);
    try {
      fd_ = platform::open_append_create(path, 0600, true);
    } catch (const OsError&) {
      // A missing or unreadable entry reports itself through the metadata reader's message.
      _read_metadata(entry_dir, state_dir);
      throw;
    }
    if (!platform::try_lock_exclusive(fd_.get()))
      throw QuarantineError("another restore of this quarantine entry is in progress");
  }
  ~RestoreLock() { platform::unlock(fd_.get()); }
  RestoreLock(const RestoreLock&) = delete;
  RestoreLock& operator=(const RestoreLock&) = delete;

 private:
  platform::UniqueFd fd_;
};

}  // namespace

void set_test_hook(std::function<void(std::string_view point, const std::string& path)> hook) {
  test_hook() = std::move(hook);
}

json::Value quarantine_finding(const FileFinding& finding, const std::string& state_dir) {
  const std::string& source = finding.path;
  if (!is_absolute(source)) throw QuarantineError("quarantine requires an absolute source path");
  const SourceSnapshot snapshot = _inspect_regular_source(source);
  if (snapshot.size != finding.size)
    throw QuarantineError("source no longer matches the verified scan finding");

  const std::string entries = quarantine_entries_dir(state_dir);
  platform::make_directories(entries);
  platform::try_chmod(entries, 0700);
  const std::string entry_id = new_entry_id();
  const std::string created_at = format_utc();
  std::string temp_dir;
  for (int attempt = 0;; ++attempt) {
    temp_dir = join_path(entries, "." + entry_id + "." + platform::random_text(8, SUFFIX_ALPHABET));
    try {
      platform::make_directory(temp_dir, 0700);
      break;
    } catch (const OsError& e) {
      if (e.err() != EEXIST || attempt >= 100) throw;
    }
  }
  const std::string final_dir = join_path(entries, entry_id);

  json::Value metadata;
  {
    RemoveGuard guard(temp_dir);
    const DeviceRoot device = load_device_root(state_dir, true);
    json::Array matches;
    for (const auto& m : finding.matches) matches.push_back(m.to_json());
    metadata =
        json::Value{{"schema", METADATA_SCHEMA},
                    {"id", entry_id},
                    {"state", "copy_ready"},
                    {"original_path", source},
                    {"sha256", finding.sha256},
                    {"size", snapshot.size},
                    {"original_mode", snapshot.mode},
                    {"original_modified_ns", snapshot.modified_ns},
                    {"created_at", created_at},
                    {"quarantined_at", nullptr},
                    {"restore_history", json::Value::array()},
                    {"matches", std::move(matches)},
                    {"cairn", create_quarantine_record(entry_id, finding.sha256, created_at)}};
    const std::string aad = aad_bytes(metadata);
    auto [envelope, content_key] = create_envelope(device, entry_id, aad);
    platform::try_chmod(temp_dir, 0700);
    const EncryptedContent content =
        _encrypt_regular_source(source, join_path(temp_dir, CONTENT_NAME), snapshot, content_key,
                                envelope.content_nonce, aad);
    content_key.wipe();
    if (content.sha256 != finding.sha256)
      throw QuarantineError("source no longer matches the verified scan finding");
    metadata.set("vault", envelope.to_json(device.protection));
    metadata.set("content_tag", base64_encode(content.tag));
    metadata = sign_metadata(device, metadata);
    atomic_write_json(join_path(temp_dir, METADATA_NAME), metadata, 0600);
    platform::rename_path(temp_dir, final_dir);
    guard.commit();
  }
  // The source is only ever removed once the commit is durable.
  platform::fsync_directory(entries);
  run_hook("committed", source);

  std::string partial;
  int err = 0;
  if (const auto now = platform::try_lstat(source, &err); !now) {
    partial = "authenticated recovery copy created, but original could not be removed: " +
              os_text(err, source);
  } else if (!_same_snapshot(_snapshot(*now), snapshot)) {
    partial = "authenticated recovery copy created, but source changed before removal";
  } else {
    try {
      platform::unlink_path(source);
    } catch (const OsError& e) {
      partial =
          std::string("authenticated recovery copy created, but original could not be removed: ") +
          e.what();
    }
  }
  const std::string metadata_path = join_path(final_dir, METADATA_NAME);
  if (!partial.empty()) {
    metadata.set("state", "copy_only");
    _write_v2_metadata(metadata_path, metadata, state_dir);
    throw QuarantinePartialError(partial, entry_id);
  }
  metadata.set("state", "quarantined");
  metadata.set("quarantined_at", format_utc());
  return _write_v2_metadata(metadata_path, metadata, state_dir);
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
      _validate_entry_id(name);
      const json::Value metadata = _read_metadata(join_path(entries, name), state_dir);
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
                          const std::optional<std::string>& destination) {
  const std::string id = _validate_entry_id(entry_id);
  const std::string entry_dir = join_path(quarantine_entries_dir(state_dir), id);
  const RestoreLock lock(entry_dir, state_dir);
  json::Value metadata = _read_metadata(entry_dir, state_dir);
  const bool encrypted = is_current(metadata);

  std::string target_text;
  if (destination) {
    target_text = *destination;
  } else {
    // Legacy metadata is not typed by its reader; a path that is not text cannot be a target.
    const json::Value& original = *metadata.find("original_path");
    if (!original.is_string())
      throw QuarantineError("quarantine metadata original path is invalid");
    target_text = original.as_string();
  }
  const std::string target = absolute_path(target_text);
  if (platform::lexists(target))
    throw QuarantineError("restore destination already exists: " + target);

  const std::string parent = parent_path(target);
  int err = 0;
  const auto parent_status = platform::try_lstat(parent, &err);
  if (!parent_status)
    throw QuarantineError("restore parent is unavailable: " + os_text(err, parent));
  if (!parent_status->is_directory() || parent_status->is_link() || parent_status->reparse_point)
    throw QuarantineError("restore parent must be an existing, non-reparse directory");

  platform::UniqueFd out;
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = join_path(parent, ".ambrel-restore." + platform::random_text(12, SUFFIX_ALPHABET));
    try {
      out = platform::create_exclusive(temp, 0600);
      break;
    } catch (const OsError& e) {
      if (e.err() != EEXIST || attempt >= 100) throw;
    }
  }
  Written written;
  {
    RemoveGuard guard(temp);
    written = encrypted ? _decrypt_content(join_path(entry_dir, CONTENT_NAME), out.get(), temp,
                                           metadata, state_dir)
                        : _copy_legacy_content(join_path(entry_dir, LEGACY_CONTENT_NAME), out.get(),
                                               temp);
    platform::fsync_fd(out.get(), temp);
    out.reset();
    if (written.sha256 != metadata.find("sha256")->as_string() ||
        written.size != metadata.find("size")->as_int())
      throw QuarantineError("quarantine content failed its SHA-256 or size check");
    if (const json::Value& mode = *metadata.find("original_mode"); mode.is_int64())
      platform::try_chmod(temp, static_cast<uint32_t>(mode.as_int()) & 0777);
    run_hook("before_link", target);
    try {
      platform::link_path(temp, target);
    } catch (const OsError& e) {
      if (e.err() == EEXIST)
        throw QuarantineError("restore destination appeared during restore: " + target);
      throw QuarantineError(
          "filesystem does not support the required no-overwrite restore operation");
    }
    platform::unlink_path(temp);
    guard.commit();
    if (const json::Value& ns = *metadata.find("original_modified_ns"); ns.is_int64()) {
      try {
        platform::set_file_times_ns(target, ns.as_int(), ns.as_int());
      } catch (const OsError&) {
      }
    }
  }

  json::Array history = metadata.find("restore_history")->as_array();
  history.push_back(json::Value{{"restored_at", format_utc()}, {"destination", target}});
  if (history.size() > MAX_RESTORE_HISTORY)
    history.erase(history.begin(),
                  history.end() - static_cast<std::ptrdiff_t>(MAX_RESTORE_HISTORY));
  metadata.set("restore_history", std::move(history));
  metadata.set("state", "restored");
  const std::string metadata_path = join_path(entry_dir, METADATA_NAME);
  if (encrypted)
    _write_v2_metadata(metadata_path, metadata, state_dir);
  else
    atomic_write_json(metadata_path, metadata, 0600);

  return json::Value{{"id", id},
                     {"state", "restored"},
                     {"destination", target},
                     {"sha256", written.sha256},
                     {"size", written.size},
                     {"recovery_copy_retained", true},
                     {"encrypted", encrypted}};
}

}  // namespace pellor_tessel::vault
