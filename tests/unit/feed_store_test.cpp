/*
 * Exercises installing a signed feed and inspecting what is installed, with real files in a
 * temporary directory. An installation writes two files, the feed document and a rollback state
 * that records the highest sequence and the payload digest, and inspection accepts the feed only
 * when the two agree and the keyring still trusts the key. The fixture signs payloads with a
 * FeedSigner whose key is in the keyring file, and passes the time explicitly, so expiry does not
 * depend on the clock. Tests usually install sequence 5 first, then install again or damage a
 * file, and compare the outcome or the error text.
 */
#include "pellor_tessel/feed/feed_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "feed_support.hpp"
#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "test_support.hpp"

namespace pellor_tessel::feed {
namespace {

using pellor_tessel::testing::at;
using pellor_tessel::testing::FeedSigner;
using pellor_tessel::testing::has_owner_only_mode;
using pellor_tessel::testing::read_file;
using pellor_tessel::testing::TempDir;
using pellor_tessel::testing::write_file;

// Every test gets its own directory, signer and keyring file, so sequences installed by one test
// cannot affect the rollback checks of another.
class FeedStore : public ::testing::Test {
 protected:
  // The state directory is only named here, not created. The first test needs it absent, and the
  // other tests leave its creation to the installation.
  void SetUp() override {
    state_dir = dir / "state";
    keyring_path = dir / "keys.json";
    write_file(keyring_path, json::readable_json(s.keyring_document()));
  }
  std::string document_path() const { return feed_document_path(state_dir); }
  std::string state_path() const { return feed_state_path(state_dir); }
  // Builds, signs and installs a payload in one step and returns the outcome as text; a refusal
  // leaves as an exception, so callers that expect one wrap the call in refusal().
  std::string install(int64_t sequence, UtcTime now, const char* rule_name = nullptr) {
    json::Value body = s.payload(sequence);
    // Renaming a rule before signing gives a validly signed payload with the same sequence but
    // another digest, which is what the sequence reuse check has to notice.
    if (rule_name) body["rules"].as_array()[0].set("name", rule_name);
    return install_outcome_text(
        install_feed(json::canonical_json_bytes(s.envelope(body)), state_dir, keyring_path, now)
            .outcome);
  }
  // Reduces the action to its FeedError text, or to a fixed word when nothing is thrown. Other
  // exception types pass through and fail the test.
  std::string refusal(const std::function<void()>& action) {
    try {
      action();
    } catch (const FeedError& e) {
      return e.what();
    }
    return "(accepted)";
  }
  FeedStatus inspect(UtcTime now) { return inspect_feed(state_dir, keyring_path, now).status; }

  TempDir dir;
  FeedSigner s;
  std::string state_dir, keyring_path;
};

TEST_F(FeedStore, NewStateDirectoryIsAbsent) {
  const FeedInspection inspection = inspect_feed(state_dir, keyring_path, s.now);
  EXPECT_TRUE(inspection.rules.empty());
  // The whole object is compared, so a member added, dropped or left out instead of null fails
  // here.
  const json::Value expected{
      {"state", "absent"},       {"path", document_path()}, {"keyring_path", keyring_path},
      {"sequence", nullptr},     {"key_id", nullptr},       {"rules_count", 0},
      {"generated_at", nullptr}, {"expires_at", nullptr},   {"payload_sha256", nullptr},
      {"error", nullptr}};
  EXPECT_EQ(inspection.status.to_json(), expected);
  // A dangling link is a link all the same: refused by its path, never followed.
  if (!testing::symlinks_supported()) return;
  // The links need an existing parent directory to be created in.
  platform::make_directories(parent_path(document_path()));
  // If the links were followed, both targets would be missing and the status would look like
  // "absent". The error names the document, which shows that it is examined before the state file.
  testing::make_symlink("nowhere", document_path());
  testing::make_symlink("nowhere", state_path());
  const FeedStatus status = inspect_feed(state_dir, keyring_path, s.now).status;
  EXPECT_EQ(status.state, FeedState::Invalid);
  EXPECT_EQ(status.error, document_path() + ": not a regular file");
}

TEST_F(FeedStore, InstallsThenReportsValid) {
  EXPECT_EQ(install(5, s.now), "installed");
  EXPECT_TRUE(has_owner_only_mode(document_path(), 0600));
  EXPECT_TRUE(has_owner_only_mode(state_path(), 0600));
  const json::Value stored = json::strict_json_loads(read_file(document_path()));
  // The installer was given canonical bytes, but the file holds the readable form with a newline
  // at its end, so the stored bytes differ from the input.
  EXPECT_EQ(read_file(document_path()), json::readable_json(stored) + "\n");  // sorted, indented
  const json::Value state = json::strict_json_loads(read_file(state_path()));
  const FeedInspection inspection = inspect_feed(state_dir, keyring_path, s.now);
  const FeedStatus& st = inspection.status;
  EXPECT_EQ(st.state, FeedState::Valid);
  EXPECT_EQ(st.sequence, 5);
  EXPECT_EQ(st.key_id, "test-key");
  EXPECT_EQ(st.rules_count, 2);
  EXPECT_EQ(st.generated_at, "2025-03-01T11:59:00Z");
  EXPECT_EQ(st.expires_at, "2025-03-31T00:00:00Z");
  // The digest covers the canonical bytes of the payload alone, not the envelope or the file, so
  // the indentation on disk has no influence on it.
  EXPECT_EQ(st.payload_sha256, sha256_hex(json::canonical_json_bytes(s.payload(5))));
  EXPECT_FALSE(st.error);
  ASSERT_EQ(inspection.rules.size(), 2u);
  EXPECT_EQ(inspection.rules[0].rule_id, "test:literal");
  // updated_at is the time passed to the installation, 12:00:00, and not the feed's own
  // generated_at, which is a minute earlier.
  EXPECT_EQ(state, (json::Value{{"schema", "pellor.tessel.feed-state.v1"},
                                {"max_sequence", 5},
                                {"current_payload_sha256", *st.payload_sha256},
                                {"key_id", "test-key"},
                                {"updated_at", "2025-03-01T12:00:00Z"}}));
}

TEST_F(FeedStore, AntiRollbackOutcomes) {
  ASSERT_EQ(install(5, s.now), "installed");
  const std::string document = read_file(document_path());
  // Repeating the same content leaves the document as it was but still rewrites the state:
  // 12:00:00 plus 90 seconds gives the updated_at of 12:01:30 checked below.
  EXPECT_EQ(install(5, s.now + std::chrono::seconds(90)), "unchanged");
  EXPECT_EQ(read_file(document_path()), document);
  EXPECT_EQ(json::strict_json_loads(read_file(state_path()))["updated_at"].as_string(),
            "2025-03-01T12:01:30Z");

  // Taken after the repeated installation, because that one changed updated_at; an earlier copy
  // would not match at the end.
  const std::string state = read_file(state_path());
  EXPECT_EQ(refusal([&] { (void)install(4, s.now); }),
            "feed rollback rejected: sequence 4 is below 5");
  EXPECT_EQ(refusal([&] { (void)install(5, s.now, "different"); }),
            "feed sequence reuse with different signed content was rejected");
  {
    // The lock is held only for this block. The second attempt is refused at once instead of
    // waiting, which would hang here since the same thread holds the lock. Leaving the block
    // releases it, so sequence 6 can be installed below.
    const auto held = update_lock(state_dir);
    EXPECT_EQ(refusal([&] { (void)install(6, s.now); }),
              "another feed update is already in progress");
  }
  // A refused installation touches neither file.
  EXPECT_EQ(read_file(document_path()), document);
  EXPECT_EQ(read_file(state_path()), state);

  EXPECT_EQ(install(6, s.now), "installed");
  EXPECT_EQ(inspect(s.now).sequence, 6);
  // Without a state file the directory counts as new and any sequence is accepted.
  platform::unlink_path(state_path());
  // The document with sequence 6 is still in place, yet 2 is accepted: the lower bound comes from
  // the state file alone.
  EXPECT_EQ(install(2, s.now), "installed");
}

TEST_F(FeedStore, UnreadableStateBlocksInstallation) {
  ASSERT_EQ(install(5, s.now), "installed");
  const std::string document = read_file(document_path());
  std::string many_values = "[0";
  // Together with the leading 0 this makes MAX_STATE_VALUES + 1 numbers, just over the budget.
  for (std::size_t i = 0; i < MAX_STATE_VALUES; ++i) many_values += ",0";
  many_values += "]";
  // A null expected message means that only the "invalid JSON: " prefix is compared, as the rest
  // is the parser's own wording.
  const struct {
    const char* name;
    std::string content;
    const char* expected;
  } cases[] = {
      {"too large", std::string(MAX_STATE_BYTES + 1, ' '), "feed state is unexpectedly large"},
      {"too many values", many_values, "feed state is unexpectedly large"},
      {"not JSON", "{", nullptr},
      {"not object", "[]", "feed state must be an object"},
      {"members", "{\"schema\":\"pellor.tessel.feed-state.v1\",\"extra\":1}",
       "invalid feed state fields (missing=current_payload_sha256,key_id,max_sequence,updated_at; "
       "unexpected=extra)"},
  };
  for (const auto& c : cases) {
    write_file(state_path(), c.content);
    // Sequence 6 would be accepted over an intact state, so the refusal can only come from the
    // damaged state file.
    const std::string message = refusal([&] { (void)install(6, s.now); });
    if (c.expected)
      EXPECT_EQ(message, c.expected) << c.name;
    else
      EXPECT_EQ(message.rfind("invalid JSON: ", 0), 0u) << c.name << ": " << message;
    // The damaged state must stay as it is. Replacing it would lose the recorded sequence and let
    // an older feed in.
    EXPECT_EQ(read_file(state_path()), c.content) << c.name;
    EXPECT_EQ(read_file(document_path()), document) << c.name;
  }
}

TEST_F(FeedStore, InspectionReportsEachInvalidCause) {
  struct Case {
    const char* name;
    // Runs after a fresh installation, not when the table is built, so it can read and change the
    // files that the installation wrote.
    std::function<void()> damage;
    std::string expected;
    UtcTime now;
  };
  // Changes one member and keeps the others as installed, so the check on that member is the one
  // that fails.
  const auto edit_state = [&](const char* key, json::Value value) {
    json::Value state = json::strict_json_loads(read_file(state_path()));
    state.set(key, std::move(value));
    write_file(state_path(), json::readable_json(state));
  };
  // Two cases sit exactly on a limit. The expired case inspects at 2025-03-31T00:00:00Z, the very
  // value of expires_at, so a feed is no longer valid at that instant. The huge sequence is 2^63,
  // one more than int64_t can hold, and is therefore built from text.
  const Case cases[] = {
      {"only the document", [&] { platform::unlink_path(state_path()); },
       "feed document and rollback state must both exist", s.now},
      {"only the state", [&] { platform::unlink_path(document_path()); },
       "feed document and rollback state must both exist", s.now},
      {"state is a directory",
       [&] {
         // The file has to go first, since a directory cannot be created under a name in use. The
         // error then carries the system's reason after the path.
         platform::unlink_path(state_path());
         platform::make_directory(state_path(), 0700);
       },
       state_path() + ": Is a directory", s.now},
      {"document too large",
       [&] { write_file(document_path(), std::string(MAX_FEED_BYTES + 1, ' ')); },
       "installed feed exceeds the size limit", s.now},
      {"document of too many values",
       [&] {
         // The array ends up with MAX_FEED_VALUES + 1 numbers. Too many values give the same
         // message as too many bytes.
         std::string zeros = "{\"payload\":[0";
         for (std::size_t i = 0; i < MAX_FEED_VALUES; ++i) zeros += ",0";
         write_file(document_path(), zeros + "]}");
       },
       "installed feed exceeds the size limit", s.now},
      {"keyring missing", [&] { platform::unlink_path(keyring_path); },
       "cannot read keyring: " + keyring_path + ": No such file or directory", s.now},
      {"key left the keyring",
       [&] { write_file(keyring_path, "{\"schema\":\"pellor.tessel.keyring.v1\",\"keys\":[]}"); },
       "feed key is not trusted: test-key", s.now},
      {"expired", [] {}, "feed has expired", at("2025-03-31T00:00:00Z")},
      {"document damaged", [&] { write_file(document_path(), "{}"); },
       "invalid feed envelope fields (missing=algorithm,key_id,payload,schema,signature)", s.now},
      {"sequence differs", [&] { edit_state("max_sequence", 4); },
       "feed sequence does not match rollback state", s.now},
      {"digest differs", [&] { edit_state("current_payload_sha256", std::string(64, '0')); },
       "feed payload does not match rollback state", s.now},
      {"digest in upper case",
       [&] {
         // The same digest in capitals is still well formed, so it gets past the "digest is
         // invalid" check and fails the comparison instead: digests are matched character by
         // character.
         std::string digest =
             json::strict_json_loads(read_file(state_path()))["current_payload_sha256"].as_string();
         for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         edit_state("current_payload_sha256", digest);
       },
       "feed payload does not match rollback state", s.now},
      {"state schema", [&] { edit_state("schema", "x"); }, "unsupported feed state schema", s.now},
      {"state sequence bool", [&] { edit_state("max_sequence", true); },
       "feed state sequence is invalid", s.now},
      {"state sequence huge",
       [&] { edit_state("max_sequence", json::Value::integer_from_text("9223372036854775808")); },
       "feed state sequence is invalid", s.now},
      {"state digest", [&] { edit_state("current_payload_sha256", "xyz"); },
       "feed state digest is invalid", s.now},
      {"state key id", [&] { edit_state("key_id", "k"); },
       "feed state key_id must be a string of 3..128 characters", s.now},
      {"state time", [&] { edit_state("updated_at", "2025-03-01 12:00:00Z"); },
       "feed state updated_at is not a valid RFC 3339 timestamp", s.now},
  };
  for (const auto& c : cases) {
    // Undoes whatever the previous case damaged, including the keyring, which some cases delete or
    // empty. Without the removal, installing sequence 5 again could report "unchanged" or be
    // refused.
    platform::remove_tree(state_dir);
    write_file(keyring_path, json::readable_json(s.keyring_document()));
    ASSERT_EQ(install(5, s.now), "installed");
    c.damage();
    const FeedInspection inspection = inspect_feed(state_dir, keyring_path, c.now);
    EXPECT_EQ(inspection.status.state, FeedState::Invalid) << c.name;
    EXPECT_EQ(inspection.status.error, c.expected) << c.name;
    EXPECT_TRUE(inspection.rules.empty()) << c.name;
    EXPECT_EQ(inspection.status.rules_count, 0) << c.name;
    // Details are withheld for every cause, even where the document itself is intact and could
    // have been read, as in the expired case.
    EXPECT_FALSE(inspection.status.sequence || inspection.status.payload_sha256 ||
                 inspection.status.expires_at || inspection.status.key_id)
        << c.name;
  }
}

TEST_F(FeedStore, ExpiredFeedIsReplacedByAHigherSequence) {
  ASSERT_EQ(install(5, s.now), "installed");
  // Two days past the first feed's expires_at of 2025-03-31, and inside the window given to the
  // replacement below.
  const UtcTime later = at("2025-04-02T00:00:00Z");
  EXPECT_EQ(inspect(later).error, "feed has expired");
  json::Value body = s.payload(6);
  body.set("generated_at", "2025-04-01T00:00:00Z");
  body.set("expires_at", "2025-04-30T00:00:00Z");
  // The installation is judged at the later time, as the new generated_at lies a month after
  // s.now. The expired feed does not block it: the recorded sequence is still 5, and 6 is above
  // it.
  EXPECT_EQ(install_feed(s.document(body), state_dir, keyring_path, later).outcome,
            InstallOutcome::Installed);
  EXPECT_EQ(inspect(later).state, FeedState::Valid);
}

}  // namespace
}  // namespace pellor_tessel::feed
