// pellor-tessel-feed: the publisher's side of the signed rule feed. Generates Ed25519 signing
// keys, signs payloads into feed envelopes (checked with the engine's own verification before
// anything is written) and maintains keyring files. Private key bytes are only ever written to
// the key file created for them; no message carries them.
#include <cerrno>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/fields.hpp"
#include "pellor_tessel/feed/keyring.hpp"
#include "pellor_tessel/feed/signing.hpp"
#include "pellor_tessel/feed/verify.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pt = pellor_tessel;
namespace feed = pellor_tessel::feed;
namespace json = pellor_tessel::json;

namespace {

constexpr const char* USAGE =
    "usage: pellor-tessel-feed keygen --key-id ID --private-key PATH [--not-before TS] "
    "[--not-after TS]\n"
    "       pellor-tessel-feed sign --payload PATH --private-key PATH --key-id ID --out PATH\n"
    "       pellor-tessel-feed keyring add --keyring PATH --record PATH|-\n"
    "       pellor-tessel-feed keyring revoke --keyring PATH --key-id ID\n";
constexpr std::size_t MAX_PRIVATE_KEY_BYTES = 16384;
constexpr std::size_t MAX_RECORD_BYTES = 65536;
constexpr uint32_t PUBLISHED_FILE_MODE = 0644;  // feeds and keyrings are public data

// A refusal of the tool itself; printed as "error: {message}" with exit code 2.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A malformed command line; printed with the usage text.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "--name value" and "--name=value" options after the command words.
class Options {
 public:
  Options(const std::vector<std::string>& words, std::size_t first,
          std::initializer_list<const char*> known) {
    for (std::size_t i = first; i < words.size(); ++i) {
      std::string word = words[i];
      std::string value;
      const std::size_t eq = word.find('=');
      if (eq != std::string::npos) {
        value = word.substr(eq + 1);
        word.resize(eq);
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        throw UsageError("option " + word + " needs a value");
      }
      bool ok = false;
      for (const char* name : known) ok = ok || word == name;
      if (!ok) throw UsageError("unknown option " + word);
      if (values_.count(word)) throw UsageError("option " + word + " given twice");
      values_[word] = value;
    }
  }
  std::optional<std::string> get(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::string require(const std::string& name) const {
    auto v = get(name);
    if (!v || v->empty()) throw UsageError("option " + name + " is required");
    return *v;
  }

 private:
  std::map<std::string, std::string> values_;
};

std::string read_file_bounded(const std::string& path, std::size_t bound, const char* what) {
  pellor_tessel::BoundedRead read;
  try {
    read = pellor_tessel::read_bounded_file(path, bound);
  } catch (const pt::OsError& e) {
    throw ToolError(std::string("cannot read ") + what + ": " + path + ": " + e.reason());
  }
  if (read.too_large) throw ToolError(std::string(what) + " is too large: " + path);
  return std::move(read.bytes);
}

std::string read_stdin_bounded(std::size_t bound) {
  std::string data;
  char buffer[4096];
  while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
    data.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
    if (data.size() > bound) throw ToolError("key record on standard input is too large");
  }
  return data;
}

// Reads the key file straight into one buffer that is wiped afterwards: no intermediate
// chunk buffer or reallocation leaves copies of the key text behind.
feed::SecretText read_private_key_file(const std::string& path) {
  feed::SecretText text;
  try {
    pt::platform::UniqueFd fd = pt::platform::open_read(path);
    std::string& buffer = text.str();
    buffer.resize(MAX_PRIVATE_KEY_BYTES + 1);
    std::size_t used = 0;
    while (used < buffer.size()) {
      const std::size_t n =
          pt::platform::read_some(fd.get(), buffer.data() + used, buffer.size() - used, path);
      if (n == 0) break;
      used += n;
    }
    if (used > MAX_PRIVATE_KEY_BYTES) throw ToolError("private key is too large: " + path);
    buffer.resize(used);
  } catch (const pt::OsError& e) {
    throw ToolError("cannot read private key: " + path + ": " + e.reason());
  }
  return text;
}

void require_key_id(const std::string& key_id) {
  if (!feed::matches_rule_id(key_id))
    throw ToolError("key id must match ^[a-z0-9][a-z0-9._:-]{2,127}$: " + key_id);
}

int command_keygen(const Options& options) {
  const std::string key_id = options.require("--key-id");
  const std::string key_path = options.require("--private-key");
  require_key_id(key_id);
  feed::Ed25519PrivateKey key = feed::Ed25519PrivateKey::generate();
  json::Value record{{"key_id", key_id},
                     {"algorithm", "ed25519"},
                     {"status", "active"},
                     {"public_key", pellor_tessel::base64_encode(key.public_key())}};
  if (auto v = options.get("--not-before")) record.set("not_before", *v);
  if (auto v = options.get("--not-after")) record.set("not_after", *v);
  // The record must load exactly as the engine will load it.
  (void)feed::parse_keyring(json::canonical_json_bytes(
      json::Value{{"schema", feed::KEYRING_SCHEMA}, {"keys", json::Array{record}}}));

  pt::platform::UniqueFd fd;
  try {
    fd = pt::platform::create_exclusive(key_path, 0600);
  } catch (const pt::OsError& e) {
    if (e.err() == EEXIST) throw ToolError("refusing to overwrite an existing file: " + key_path);
    throw ToolError("cannot create the private key file: " + key_path + ": " + e.reason());
  }
  try {
    const feed::SecretText pem = key.to_pem();
    pt::platform::write_all(fd.get(), pem.str().data(), pem.str().size(), key_path);
    pt::platform::fsync_fd(fd.get(), key_path);
    fd.reset();
  } catch (...) {
    fd.reset();
    try {
      pt::platform::unlink_path(key_path);
    } catch (...) {
    }
    throw ToolError("cannot write the private key file: " + key_path);
  }
  std::cout << json::readable_json(record) << "\n";
  return 0;
}

int command_sign(const Options& options) {
  const std::string payload_path = options.require("--payload");
  const std::string key_path = options.require("--private-key");
  const std::string key_id = options.require("--key-id");
  const std::string out_path = options.require("--out");
  require_key_id(key_id);
  const std::string payload_text = read_file_bounded(payload_path, feed::MAX_FEED_BYTES, "payload");
  json::Value payload = feed::parse_feed_json(payload_text);
  if (!payload.is_object()) throw ToolError("the payload must be a JSON object");

  std::optional<feed::Ed25519PrivateKey> key;
  {
    const feed::SecretText pem = read_private_key_file(key_path);
    try {
      key = feed::Ed25519PrivateKey::from_pem(pem.str());
    } catch (const std::runtime_error& e) {
      throw ToolError(std::string(e.what()) + ": " + key_path);
    }
  }
  const std::string signature = key->sign(json::canonical_json_bytes(payload));
  const json::Value envelope{{"schema", feed::ENVELOPE_SCHEMA},
                             {"algorithm", "ed25519"},
                             {"key_id", key_id},
                             {"signature", pellor_tessel::base64_encode(signature)},
                             {"payload", std::move(payload)}};
  const std::string document = json::readable_json(envelope) + "\n";

  // Publish only what the engine would accept now from a keyring that trusts this key.
  feed::Keyring keyring;
  keyring.add(feed::TrustedKey{key_id, key->public_key(), "active", std::nullopt, std::nullopt});
  const feed::VerifiedFeed verified = feed::verify_feed_document(document, keyring);
  pt::atomic_write_bytes(out_path, document, PUBLISHED_FILE_MODE);
  std::cout << "Signed feed: sequence " << verified.sequence << ", " << verified.rules.size()
            << " rule(s), key " << key_id << ", expires " << pt::format_utc(verified.expires_at)
            << ", payload_sha256 " << verified.payload_sha256 << " -> " << out_path << "\n";
  return 0;
}

json::Value load_keyring_document(const std::string& path) {
  if (!pt::platform::lexists(path))
    return json::Value{{"schema", feed::KEYRING_SCHEMA}, {"keys", json::Array{}}};
  const std::string raw = read_file_bounded(path, feed::MAX_KEYRING_BYTES, "keyring");
  (void)feed::parse_keyring(raw);  // refuse to edit a keyring the engine would not load
  return feed::parse_feed_json(raw);
}

void store_keyring_document(const std::string& path, const json::Value& document) {
  const std::string text = json::readable_json(document) + "\n";
  if (text.size() > feed::MAX_KEYRING_BYTES) throw ToolError("the keyring would exceed 256 KiB");
  (void)feed::parse_keyring(text);
  pt::atomic_write_bytes(path, text, PUBLISHED_FILE_MODE);
}

int command_keyring(const std::string& action, const Options& options) {
  const std::string path = options.require("--keyring");
  json::Value document = load_keyring_document(path);
  json::Array& keys = document["keys"].as_array();
  if (action == "add") {
    const std::string source = options.require("--record");
    const std::string text = source == "-"
                                 ? read_stdin_bounded(MAX_RECORD_BYTES)
                                 : read_file_bounded(source, MAX_RECORD_BYTES, "key record");
    json::Value record = feed::parse_feed_json(text);
    if (!record.is_object()) throw ToolError("the key record must be a JSON object");
    const json::Value* id = record.find("key_id");
    const std::string key_id = id && id->is_string() ? id->as_string() : "";
    keys.push_back(std::move(record));
    store_keyring_document(path, document);
    std::cout << "Added key " << key_id << " to " << path << " (" << keys.size() << " key(s)).\n";
    return 0;
  }
  const std::string key_id = options.require("--key-id");
  for (auto& key : keys) {
    if (key.find("key_id") && *key.find("key_id") == json::Value(key_id)) {
      key.set("status", "revoked");
      store_keyring_document(path, document);
      std::cout << "Revoked key " << key_id << " in " << path << ".\n";
      return 0;
    }
  }
  throw ToolError("key not found in the keyring: " + key_id);
}

int run(const std::vector<std::string>& words) {
  if (words.empty()) throw UsageError("a command is required");
  const std::string& command = words[0];
  if (command == "-h" || command == "--help") {
    std::cout << USAGE;
    return 0;
  }
  if (command == "keygen")
    return command_keygen(
        Options(words, 1, {"--key-id", "--private-key", "--not-before", "--not-after"}));
  if (command == "sign")
    return command_sign(Options(words, 1, {"--payload", "--private-key", "--key-id", "--out"}));
  if (command == "keyring") {
    if (words.size() < 2 || (words[1] != "add" && words[1] != "revoke"))
      throw UsageError("keyring needs the action add or revoke");
    if (words[1] == "add")
      return command_keyring("add", Options(words, 2, {"--keyring", "--record"}));
    return command_keyring("revoke", Options(words, 2, {"--keyring", "--key-id"}));
  }
  throw UsageError("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  try {
    return run(words);
  } catch (const UsageError& e) {
    std::cerr << USAGE << "pellor-tessel-feed: error: " << e.what() << "\n";
  } catch (const ToolError& e) {
    std::cerr << "error: " << e.what() << "\n";
  } catch (const pt::PellorTesselError& e) {
    std::cerr << "error: " << e.what() << "\n";
  } catch (const std::system_error& e) {
    std::cerr << "error: " << e.what() << "\n";
  }
  return 2;
}
