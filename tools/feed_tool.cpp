// pellor-tessel-feed: the publisher's side of the signed rule feed. Generates Ed25519 signing
// keys, writes rule records and payload templates, signs payloads into feed envelopes (checked
// with the engine's own verification before anything is written) and maintains keyring files.
// Private key bytes are only ever written to the key file created for them; no message carries
// them.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellor_tessel/cli/grammar.hpp"
#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/bounded_read.hpp"
#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/feed/fields.hpp"
#include "pellor_tessel/feed/keyring.hpp"
#include "pellor_tessel/feed/signing.hpp"
#include "pellor_tessel/feed/verify.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/platform/terminal.hpp"

namespace pt = pellor_tessel;
namespace feed = pellor_tessel::feed;
namespace json = pellor_tessel::json;
namespace cli = pellor_tessel::cli;

namespace {

// The limit is inclusive. read_private_key_file asks for one byte more than this, so a file of
// exactly 16384 bytes passes and one of 16385 is refused.
constexpr std::size_t MAX_PRIVATE_KEY_BYTES = 16384;
constexpr const char* KEY_FILE_TITLE = "Pellor Tessel feed signing key (Ed25519)\n";
// keygen writes these labels and sign looks them up, each at the start of a line and with its
// trailing space, so the value begins right after it. If a label changed, key files already
// written would seem to have no such field, and sign would skip the id check or the window without
// a word.
constexpr const char* KEY_ID_LABEL = "Key-Id: ";
// The key's validity window, kept beside its id so that sign verifies as engines will.
constexpr const char* NOT_BEFORE_LABEL = "Not-Before: ";
constexpr const char* NOT_AFTER_LABEL = "Not-After: ";
constexpr const char* TIME_EXAMPLE = "2027-01-01T00:00:00Z";
// Added to the current time for the expiry in payload-template and also in the trial payload of
// check_with_engine, so a change here reaches both.
constexpr std::chrono::days TEMPLATE_LIFETIME{30};
constexpr std::size_t MAX_RECORD_BYTES = 65536;
constexpr uint32_t PUBLISHED_FILE_MODE = 0644;  // feeds and keyrings are public data

// A refusal of the tool itself; printed as "error: {message}" with exit code 2.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Turns a failed or oversized read into a ToolError, with `what` as the noun in the message. The
// size flag is tested before the bytes are handed on, so callers get the file's content or an
// exception.
std::string read_file_bounded(const std::string& path, std::size_t bound, const char* what) {
  pellor_tessel::BoundedRead read;
  try {
    read = pellor_tessel::read_bounded_file(path, bound);
  } catch (const pt::OsError& e) {
    throw ToolError(std::string("cannot read ") + what + ": " + path + ": " + e.reason());
  }
  if (read.too_large) throw ToolError(std::string(what) + " is too large: " + path);
  // The explicit move is needed because a member of a local is returned, not the local itself;
  // without it the content would be copied.
  return std::move(read.bytes);
}

std::string read_stdin_bounded(std::size_t bound) {
  std::string data;
  char buffer[4096];
  // read() reports failure on the last, partly filled chunk, so gcount() decides whether there is
  // still data to keep. For 5000 bytes the first read gives 4096, the second fails with 904 that
  // are still appended, and the third fails with 0 and ends the loop.
  while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
    data.append(buffer, static_cast<std::size_t>(std::cin.gcount()));
    // Checked after each chunk rather than at the end, so endless input is refused once it is at
    // most 4096 bytes over the bound.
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
    // The full size is set before reading so that the string never has to grow and move while it
    // holds key text. The extra byte is what tells a file at the limit from a longer one.
    buffer.resize(MAX_PRIVATE_KEY_BYTES + 1);
    std::size_t used = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the buffer is full
    // or a read gives 0, the end of the file.
    while (used < buffer.size()) {
      const std::size_t n =
          pt::platform::read_some(fd.get(), buffer.data() + used, buffer.size() - used, path);
      if (n == 0) break;
      used += n;
    }
    if (used > MAX_PRIVATE_KEY_BYTES) throw ToolError("private key is too large: " + path);
    // Cuts off the unused zero bytes, which would otherwise follow the PEM text. Shrinking keeps
    // the same storage, so no second copy of the key arises.
    buffer.resize(used);
  } catch (const pt::OsError& e) {
    throw ToolError("cannot read private key: " + path + ": " + e.reason());
  }
  return text;
}

// A line keygen wrote above the PEM block ("Key-Id: ...", "Not-After: ..."), if the file has
// it. Text before the encapsulation boundary is explanatory and ignored by PEM readers.
std::optional<std::string> recorded_field(const std::string& pem, const char* label) {
  // Fields count only above the PEM boundary, so nothing inside the key block can be taken for
  // one.
  const std::size_t begin = pem.find("-----BEGIN");
  std::size_t line = 0;
  while (line < begin && line < pem.size()) {
    std::size_t end = pem.find('\n', line);
    if (end == std::string::npos || end > begin) end = begin;
    const std::string_view text = std::string_view(pem).substr(line, end - line);
    // The label has to open the line, and the first line that matches wins. With "Key-Id: " the
    // line "Key-Id: acme:feed-1" gives "acme:feed-1".
    if (text.rfind(label, 0) == 0) {
      // Trailing carriage returns and spaces are dropped, so a key file with CRLF line ends still
      // yields an id equal to the one given to sign.
      std::string value(text.substr(std::strlen(label)));
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value;
    }
    line = end + 1;
  }
  return std::nullopt;
}

// A UTC time as keyrings and payloads hold it; nothing for any other text.
std::optional<pt::UtcTime> parse_time(const std::string& text) {
  // Uses the feed's own timestamp check instead of a second parser, so the command line and the
  // feed agree on what a time is. Only a FeedError means "not a time"; other exceptions pass
  // through to the caller.
  try {
    return feed::require_timestamp(json::Value(text), "time");
  } catch (const pt::FeedError&) {
    return std::nullopt;
  }
}

// The check attached to --not-before and --not-after. Option checks report through
// std::invalid_argument, for which main has no handler, so code that runs inside a command must
// throw ToolError instead.
void validate_time(const std::string& text) {
  if (!parse_time(text))
    throw std::invalid_argument(std::string("must be a UTC time in the form ") + TIME_EXAMPLE);
}

// The window keygen recorded in the key file, if any.
std::optional<pt::UtcTime> recorded_time(const std::string& pem, const char* label,
                                         const std::string& key_path) {
  // A missing line and a malformed one are told apart. Missing means that side of the window is
  // open; malformed is an error, since reading it as open would let sign verify against a wider
  // window than the key has.
  const std::optional<std::string> text = recorded_field(pem, label);
  if (!text) return std::nullopt;
  const std::optional<pt::UtcTime> time = parse_time(*text);
  if (!time)
    throw ToolError(std::string("the key file's ") + label + "line is not a UTC time in the form " +
                    TIME_EXAMPLE + ": " + key_path);
  return time;
}

// Key ids follow the same pattern as rule ids: by the pattern in the message, "acme:feed-1" fits
// and "k1" is too short. The pattern leaves out line breaks, which matters because the id is
// written on a line of its own in the key file.
void require_key_id(const std::string& key_id) {
  if (!feed::matches_rule_id(key_id))
    throw ToolError("key id must match ^[a-z0-9][a-z0-9._:-]{2,127}$: " + key_id);
}

// Works in an order that leaves little to undo: the id and the record are checked in memory, then
// the key file is created, written and synced, and the public record is printed last. A printed
// record therefore has a finished key file behind it.
int command_keygen(const cli::ParsedArguments& options) {
  const std::string key_id = *options.value("--key-id");
  const std::string key_path = *options.value("--private-key");
  require_key_id(key_id);
  feed::Ed25519PrivateKey key = feed::Ed25519PrivateKey::generate();
  json::Value record{{"key_id", key_id},
                     {"algorithm", "ed25519"},
                     {"status", "active"},
                     {"public_key", pellor_tessel::base64_encode(key.public_key())}};
  // A bound that was not given is left out of the record. The same option text goes into the key
  // file below, so the record and the file state the same window.
  if (auto v = options.value("--not-before")) record.set("not_before", *v);
  if (auto v = options.value("--not-after")) record.set("not_after", *v);
  // The record must load exactly as the engine will load it.
  (void)feed::parse_keyring(json::canonical_json_bytes(
      json::Value{{"schema", feed::KEYRING_SCHEMA}, {"keys", json::Array{record}}}));

  // Declared outside both try blocks because they handle failure differently. If creation fails, a
  // file at that path belongs to someone else and must stay; once creation has succeeded, the file
  // is ours and is removed on any error.
  pt::platform::UniqueFd fd;
  try {
    // Exclusive creation makes the existence test and the creation a single step, and the
    // owner-only mode applies from the start, before any key bytes are written.
    fd = pt::platform::create_exclusive(key_path, 0600);
  } catch (const pt::OsError& e) {
    if (e.err() == EEXIST) throw ToolError("refusing to overwrite an existing file: " + key_path);
    throw ToolError("cannot create the private key file: " + key_path + ": " + e.reason());
  }
  try {
    const feed::SecretText pem = key.to_pem();
    // Builds the title, the Key-Id line and then the optional Not-Before and Not-After lines. Each
    // ends in a newline, so each label starts a line, as recorded_field requires, and so does the
    // PEM block that follows.
    std::string label = KEY_FILE_TITLE + std::string(KEY_ID_LABEL) + key_id + "\n";
    if (auto v = options.value("--not-before")) label += NOT_BEFORE_LABEL + *v + "\n";
    if (auto v = options.value("--not-after")) label += NOT_AFTER_LABEL + *v + "\n";
    pt::platform::write_all(fd.get(), label.data(), label.size(), key_path);
    // The PEM text is written by a call of its own and not appended to `label`, because `label` is
    // a plain string that is not wiped.
    pt::platform::write_all(fd.get(), pem.str().data(), pem.str().size(), key_path);
    pt::platform::fsync_fd(fd.get(), key_path);
    fd.reset();
  } catch (...) {
    // Closes the file before unlinking it, since some systems refuse to remove an open file. A
    // failed unlink is swallowed so that the error reported is the write failure.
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

// Reads the payload, takes the key and its recorded window from the key file, signs, and then
// verifies the finished document before writing it. Each check throws, so a refused payload or key
// leaves the output path untouched.
int command_sign(const cli::ParsedArguments& options) {
  const std::string payload_path = *options.value("--payload");
  const std::string key_path = *options.value("--private-key");
  const std::string key_id = *options.value("--key-id");
  const std::string out_path = *options.value("--out");
  require_key_id(key_id);
  const std::string payload_text = read_file_bounded(payload_path, feed::MAX_FEED_BYTES, "payload");
  json::Value payload = feed::parse_feed_json(payload_text);
  if (!payload.is_object()) throw ToolError("the payload must be a JSON object");

  // Key and window are declared out here so that they outlive the block below, which confines the
  // PEM text: it is destroyed at the block's end, before anything is signed or written.
  std::optional<feed::Ed25519PrivateKey> key;
  std::optional<pt::UtcTime> not_before, not_after;
  {
    const feed::SecretText pem = read_private_key_file(key_path);
    const std::optional<std::string> recorded = recorded_field(pem.str(), KEY_ID_LABEL);
    not_before = recorded_time(pem.str(), NOT_BEFORE_LABEL, key_path);
    not_after = recorded_time(pem.str(), NOT_AFTER_LABEL, key_path);
    // A key file without a Key-Id line is accepted for whatever id was given; the comparison is
    // made only when an id was recorded.
    if (recorded && *recorded != key_id)
      throw ToolError("the private key was generated for key id " + *recorded + ", not " + key_id +
                      ": " + key_path);
    try {
      key = feed::Ed25519PrivateKey::from_pem(pem.str());
    } catch (const std::runtime_error& e) {
      throw ToolError(std::string(e.what()) + ": " + key_path);
    }
  }
  // The signature covers the canonical form of the payload, not the text of the payload file,
  // which is why the envelope can be printed in readable layout. This must come before the payload
  // is moved into the envelope.
  const std::string signature = key->sign(json::canonical_json_bytes(payload));
  const json::Value envelope{{"schema", feed::ENVELOPE_SCHEMA},
                             {"algorithm", "ed25519"},
                             {"key_id", key_id},
                             {"signature", pellor_tessel::base64_encode(signature)},
                             {"payload", std::move(payload)}};
  const std::string document = json::readable_json(envelope) + "\n";

  // Publish only what the engine would accept now from a keyring that trusts this key, with the
  // validity window keygen recorded for it: outside the window every engine refuses the feed.
  feed::Keyring keyring;
  keyring.add(feed::TrustedKey{key_id, key->public_key(), "active", not_before, not_after});
  // Verifies the very text that is written next, not the values it was built from. A refusal
  // throws here, ahead of the write, so an earlier feed at the output path stays in place.
  const feed::VerifiedFeed verified = feed::verify_feed_document(document, keyring);
  pt::atomic_write_bytes(out_path, document, PUBLISHED_FILE_MODE);
  std::cout << "Signed feed: sequence " << verified.sequence << ", " << verified.rules.size()
            << " rule(s), key " << key_id << ", expires " << pt::format_utc(verified.expires_at)
            << ", payload_sha256 " << verified.payload_sha256 << " -> " << out_path << "\n";
  return 0;
}

// Asks for a rule text on the terminal, or refuses when no one can answer.
std::string ask(const char* option, const char* prompt) {
  if (!pt::platform::stdin_is_terminal())
    throw ToolError(std::string(option) + " is required when standard input is not a terminal");
  // The prompt goes to standard error because standard output carries the rule record, which may
  // be redirected to a file.
  std::cerr << prompt << ": " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) throw ToolError(std::string("no answer for ") + option);
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

std::string given_or_asked(const cli::ParsedArguments& options, const char* option,
                           const char* prompt) {
  if (auto v = options.value(option)) return *v;
  return ask(option, prompt);
}

struct LiteralRange {
  uint64_t offset = 0;
  std::size_t length = 0;
};

// Parses "OFFSET:LENGTH" in plain decimal: "0:68" gives offset 0 and length 68. Signs, spaces and
// a second colon are refused because everything but the first colon must be a digit, and ":68" and
// "5:" because a side is empty.
std::optional<LiteralRange> parse_range(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != colon && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  // Limits the digits before converting: 18 fit in 64 bits and 4 in any unsigned long, so neither
  // conversion below can overflow. Leading zeros count, so "0:00068" is refused.
  if (colon > 18 || text.size() - colon - 1 > 4) return std::nullopt;
  LiteralRange range{std::stoull(text.substr(0, colon)), std::stoul(text.substr(colon + 1))};
  if (range.length < 1 || range.length > feed::MAX_LITERAL_BYTES) return std::nullopt;
  return range;
}

void validate_range(const std::string& text) {
  if (!parse_range(text))
    throw std::invalid_argument("must be OFFSET:LENGTH in bytes, LENGTH from 1 to " +
                                std::to_string(feed::MAX_LITERAL_BYTES) + " (such as 0:68)");
}

// The bytes of the file at the range; refuses a range beyond the file's end.
std::string read_range(const std::string& path, const LiteralRange& range) {
  std::string bytes;
  try {
    pt::platform::UniqueFd fd = pt::platform::open_read(path);
    char buffer[65536];
    uint64_t position = 0;
    // Reads from the start of the file and keeps only what overlaps the range. With offset 65530,
    // length 10 and full chunks, the first chunk gives its last 6 bytes and the second its first
    // 4.
    while (bytes.size() < range.length) {
      const std::size_t n = pt::platform::read_some(fd.get(), buffer, sizeof buffer, path);
      if (n == 0) break;
      const uint64_t end = position + n;
      if (end > range.offset) {
        // `from` is where the range begins within this chunk, or 0 once an earlier chunk has
        // reached it. Since `end` is beyond the offset, `from` is less than n and the subtraction
        // below cannot wrap.
        const std::size_t from = range.offset > position ? range.offset - position : 0;
        bytes.append(buffer + from, std::min(n - from, range.length - bytes.size()));
      }
      position = end;
    }
  } catch (const pt::OsError& e) {
    throw ToolError("cannot read " + path + ": " + e.reason());
  }
  if (bytes.size() < range.length)
    throw ToolError("the file ends before " + std::to_string(range.offset) + ":" +
                    std::to_string(range.length) + ": " + path);
  return bytes;
}

// Whether the engine accepts the rule: it is verified inside a payload signed with a key made
// for the purpose, so the messages are the engine's own.
void check_with_engine(const json::Value& rule) {
  // One reading of the clock serves the payload's times and the verification, so the result does
  // not depend on time passing between the two.
  const pt::UtcTime now = pt::utc_now();
  const json::Value payload{{"schema", feed::PAYLOAD_SCHEMA},
                            {"sequence", 1},
                            {"generated_at", pt::format_utc(now)},
                            {"expires_at", pt::format_utc(now + TEMPLATE_LIFETIME)},
                            {"rules", json::Array{rule}}};
  const feed::Ed25519PrivateKey key = feed::Ed25519PrivateKey::generate();
  const json::Value envelope{
      {"schema", feed::ENVELOPE_SCHEMA},
      {"algorithm", "ed25519"},
      {"key_id", "rule-check"},
      {"signature", pellor_tessel::base64_encode(key.sign(json::canonical_json_bytes(payload)))},
      {"payload", payload}};
  feed::Keyring keyring;
  keyring.add(
      feed::TrustedKey{"rule-check", key.public_key(), "active", std::nullopt, std::nullopt});
  try {
    (void)feed::verify_feed_document(json::canonical_json_bytes(envelope), keyring, now);
  } catch (const pt::FeedError& e) {
    // The engine names the record "rules[0]"; here there is only the one.
    std::string message = e.what();
    // 9 is the length of "rules[0].", so a message starting "rules[0].id" comes out starting "rule
    // id". Other messages are passed on unchanged.
    if (message.rfind("rules[0].", 0) == 0) message = "rule " + message.substr(9);
    throw ToolError(message);
  }
}

// Reads the file before asking for anything, so an unreadable file or a range beyond its end is
// reported before the user types answers. The record is printed only after check_with_engine has
// accepted it.
int command_rule(const cli::ParsedArguments& options) {
  const std::string path = *options.value("--file");
  const std::string file_name = pt::base_name(pt::absolute_path(path));
  json::Value rule;
  if (auto range_text = options.value("--literal")) {
    // Dereferenced without a test because validate_range, attached to --literal, has already
    // applied parse_range to the same text.
    const LiteralRange range = *parse_range(*range_text);
    rule.set("kind", "literal");
    rule.set("value", pellor_tessel::base64_encode(read_range(path, range)));
    rule.set("description", options.value("--description")
                                .value_or(std::to_string(range.length) + " bytes at offset " +
                                          std::to_string(range.offset) + " of " + file_name));
  } else {
    std::string digest;
    try {
      digest = pt::sha256_file_hex(path);
    } catch (const pt::OsError& e) {
      throw ToolError("cannot read " + path + ": " + e.reason());
    }
    rule.set("kind", "sha256");
    rule.set("value", digest);
    rule.set("description", options.value("--description").value_or("SHA-256 of " + file_name));
  }
  rule.set("source",
           options.value("--source").value_or("pellor-tessel-feed rule, from " + file_name));
  rule.set("id", given_or_asked(options, "--id", "Rule id (such as acme:invoice-dropper)"));
  rule.set("name", given_or_asked(options, "--name", "Rule name"));
  // The option is limited to fixed choices, but a typed answer is not compared with them here;
  // check_with_engine below is what judges it.
  std::string severity = options.value("--severity")
                             ? *options.value("--severity")
                             : ask("--severity", "Severity (info, low, medium, high, critical)");
  rule.set("severity", severity);
  check_with_engine(rule);
  std::cout << json::readable_json(rule) << "\n";
  return 0;
}

int command_payload_template(const cli::ParsedArguments& options) {
  const int64_t sequence =
      options.value("--sequence") ? cli::positive_integer(*options.value("--sequence")) : 1;
  // Cut to whole seconds before the lifetime is added, so both printed times derive from the same
  // whole second.
  const pt::UtcTime now = std::chrono::floor<std::chrono::seconds>(pt::utc_now());
  const json::Value payload{{"schema", feed::PAYLOAD_SCHEMA},
                            {"sequence", sequence},
                            {"generated_at", pt::format_utc(now)},
                            {"expires_at", pt::format_utc(now + TEMPLATE_LIFETIME)},
                            {"rules", json::Array{}}};
  std::cout << json::readable_json(payload) << "\n";
  return 0;
}

// A path with nothing at it yields an empty keyring, which is how add creates a new file. For
// revoke it ends in "key not found", with nothing written.
json::Value load_keyring_document(const std::string& path) {
  if (!pt::platform::lexists(path))
    return json::Value{{"schema", feed::KEYRING_SCHEMA}, {"keys", json::Array{}}};
  const std::string raw = read_file_bounded(path, feed::MAX_KEYRING_BYTES, "keyring");
  (void)feed::parse_keyring(raw);  // refuse to edit a keyring the engine would not load
  // Returns the JSON document and not the parsed keyring, because the commands edit the records in
  // place and write the document back.
  return feed::parse_feed_json(raw);
}

// The gate for every keyring edit: the new text is measured with its indentation and final
// newline, then parsed, and only then replaces the file. A bad added record is therefore refused
// here, with the old file intact. The size in the message is fixed text, so change it together
// with the constant.
void store_keyring_document(const std::string& path, const json::Value& document) {
  const std::string text = json::readable_json(document) + "\n";
  if (text.size() > feed::MAX_KEYRING_BYTES) throw ToolError("the keyring would exceed 256 KiB");
  (void)feed::parse_keyring(text);
  pt::atomic_write_bytes(path, text, PUBLISHED_FILE_MODE);
}

// Any action other than "add" is handled as a revocation, so a new subcommand needs a branch of
// its own before that part.
int command_keyring(const std::string& action, const cli::ParsedArguments& options) {
  const std::string path = *options.value("--keyring");
  json::Value document = load_keyring_document(path);
  // Has to be a reference: the changes below are made through it, and what gets stored is
  // `document`.
  json::Array& keys = document["keys"].as_array();
  if (action == "add") {
    const std::string source = *options.value("--record");
    const std::string text = source == "-"
                                 ? read_stdin_bounded(MAX_RECORD_BYTES)
                                 : read_file_bounded(source, MAX_RECORD_BYTES, "key record");
    json::Value record = feed::parse_feed_json(text);
    if (!record.is_object()) throw ToolError("the key record must be a JSON object");
    const json::Value* id = record.find("key_id");
    // Used only in the message printed at the end; whether the record has a valid id is left to
    // store_keyring_document. It is copied now because `id` points into the record, which is moved
    // away on the next line.
    const std::string key_id = id && id->is_string() ? id->as_string() : "";
    keys.push_back(std::move(record));
    store_keyring_document(path, document);
    std::cout << "Added key " << key_id << " to " << path << " (" << keys.size() << " key(s)).\n";
    return 0;
  }
  const std::string key_id = *options.value("--key-id");
  for (auto& key : keys) {
    if (key.find("key_id") && *key.find("key_id") == json::Value(key_id)) {
      // The record stays in the keyring with a changed status instead of being deleted. Revoking a
      // key twice simply stores the same status again.
      key.set("status", "revoked");
      store_keyring_document(path, document);
      std::cout << "Revoked key " << key_id << " in " << path << ".\n";
      return 0;
    }
  }
  throw ToolError("key not found in the keyring: " + key_id);
}

void require_text(const std::string& value) {
  if (value.empty()) throw std::invalid_argument("must not be empty");
}

cli::OptionSpec required(std::string name, std::string metavar, std::string help) {
  cli::OptionSpec o =
      cli::value_option(std::move(name), std::move(metavar), std::move(help), require_text);
  o.required = true;
  return o;
}

// Not marked as required, because command_rule asks for a missing severity. The choices also
// appear in that prompt's text, so keep the two lists in step.
cli::OptionSpec severity_option() {
  cli::OptionSpec o = cli::value_option("--severity", "{info,low,medium,high,critical}",
                                        "rule severity (asked for when absent)");
  o.choices = {"info", "low", "medium", "high", "critical"};
  return o;
}

cli::OptionSpec key_id_option(const char* help) {
  return required("--key-id", "ID", help);
}

// Builds a command that runs something, as opposed to one that only groups subcommands, and puts
// the help option ahead of the given ones so that no caller has to list it.
cli::CommandSpec leaf(std::string name, std::string help,
                      std::function<int(const cli::ParsedArguments&)> run,
                      std::vector<cli::OptionSpec> options) {
  cli::CommandSpec c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.options = {cli::help_option()};
  for (auto& o : options) c.options.push_back(std::move(o));
  c.run = std::move(run);
  return c;
}

const cli::CommandSpec& command_tree() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid while the parsed command runs.
  static const cli::CommandSpec tree = [] {
    cli::CommandSpec root;
    root.description =
        "Publisher tool for signed, data-only rule feeds: generate Ed25519 signing keys, write "
        "rule records and payload templates, sign payloads into feeds and maintain keyrings.";
    cli::OptionSpec version =
        cli::flag_option("--version", "show program's version number and exit");
    version.kind = cli::OptionKind::Version;
    root.options = {cli::help_option(), version};
    cli::CommandSpec keyring;
    keyring.name = "keyring";
    keyring.help = "add a key record to a keyring or revoke a key in it";
    keyring.subcommand_dest = "action";
    keyring.options = {cli::help_option()};
    keyring.subcommands = {
        leaf("add", "add a key record (as keygen prints it) to a keyring",
             [](const cli::ParsedArguments& p) { return command_keyring("add", p); },
             {required("--keyring", "PATH", "keyring file to create or extend"),
              required("--record", "PATH", "key record file, or - for standard input")}),
        leaf("revoke", "mark a key of a keyring as revoked",
             [](const cli::ParsedArguments& p) { return command_keyring("revoke", p); },
             {required("--keyring", "PATH", "keyring file to change"),
              key_id_option("id of the key to revoke")}),
    };
    root.subcommands = {
        leaf("keygen", "generate a signing key and print its keyring record", command_keygen,
             {key_id_option("id of the new key (recorded in the key file)"),
              required("--private-key", "PATH", "new file for the private key (never overwritten)"),
              cli::value_option("--not-before", "TIME",
                                "first moment the key is valid (UTC, as 2027-01-01T00:00:00Z)",
                                validate_time),
              cli::value_option("--not-after", "TIME",
                                "moment the key stops being valid (UTC, as 2028-01-01T00:00:00Z)",
                                validate_time)}),
        leaf("rule", "print a rule record for a file's digest or for bytes of it", command_rule,
             {required("--file", "PATH", "the file the rule is made from"),
              cli::value_option("--literal", "OFFSET:LENGTH",
                                "a literal rule of these bytes of the file instead of its digest",
                                validate_range),
              cli::value_option("--id", "ID", "rule id (asked for on a terminal when absent)"),
              cli::value_option("--name", "NAME", "display name (asked for when absent)"),
              severity_option(),
              cli::value_option("--description", "TEXT",
                                "what the rule detects (default: names the file)"),
              cli::value_option("--source", "TEXT",
                                "where the rule comes from (default: names the file)")}),
        leaf("payload-template", "print a payload that signs and installs as it is",
             command_payload_template,
             {cli::value_option("--sequence", "N", "publication number (default: 1)",
                                [](const std::string& v) { (void)cli::positive_integer(v); })}),
        leaf("sign", "sign a payload into a feed that engines trusting the key accept",
             command_sign,
             {required("--payload", "PATH", "JSON payload with the rules"),
              required("--private-key", "PATH", "private key file written by keygen"),
              key_id_option("id of the signing key (must be the one keygen recorded)"),
              required("--out", "PATH", "feed file to write (replaced atomically)")}),
        keyring,
    };
    return root;
  }();
  return tree;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words = pt::platform::command_line_arguments(argc, argv);
  // Drops the program name, since the parser expects only the words after it; the test covers an
  // empty argument list.
  if (!words.empty()) words.erase(words.begin());
  try {
    const cli::ParsedArguments parsed =
        cli::parse_command_line(command_tree(), words, "pellor-tessel-feed");
    return parsed.leaf().run(parsed);
  } catch (const cli::EarlyExit& e) {
    // Not an error: the parser ends the run early with text to show, so it goes to standard output
    // with exit code 0.
    std::cout << e.text;
    return 0;
  } catch (const cli::UsageError& e) {
    std::cerr << e.usage << e.prog << ": error: " << pt::text::console_text(e.message) << "\n";
  } catch (const ToolError& e) {
    std::cerr << "error: " << pt::text::console_text(e.what()) << "\n";
  } catch (const pt::PellorTesselError& e) {
    std::cerr << "error: " << pt::text::console_text(e.what()) << "\n";
  } catch (const std::system_error& e) {
    std::cerr << "error: " << pt::text::console_text(e.what()) << "\n";
  }
  // Reached only from the error handlers above, since a command's result and an early exit both
  // return directly. Every error handled here thus ends with exit code 2.
  return 2;
}
