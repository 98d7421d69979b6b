#include "pellor_tessel/vault/quarantine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/encoding.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/state_folder.hpp"
#include "pellor_tessel/feed/verify.hpp"
#include "pellor_tessel/platform/dpapi.hpp"
#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/rules.hpp"
#include "pellor_tessel/vault/cairn.hpp"
#include "pellor_tessel/vault/crypto_vault.hpp"
#include "pellor_tessel/vault/entry_metadata.hpp"
#include "test_support.hpp"

namespace pellor_tessel::vault {
namespace {

using pellor_tessel::testing::file_mode;
using pellor_tessel::testing::has_owner_only_mode;
using pellor_tessel::testing::read_file;
using pellor_tessel::testing::TempDir;
using pellor_tessel::testing::write_file;

// Gives the digest in the hexadecimal text form that findings and entry metadata carry, so results
// can be compared with either directly.
std::string sha256_of(const std::string& data) {
  Sha256 sha;
  sha.update(data.data(), data.size());
  return sha.hex_digest();
}

// Turns a call into a comparable string: the message of the QuarantineError it threw, or a fixed
// word when it returned. An exception of an unrelated type is not caught here and fails the test,
// so it cannot pass for an expected refusal.
template <typename F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const QuarantineError& e) {
    return e.what();
  }
  // Case tables use this same text as the expected outcome of a call that should succeed.
  return "(accepted)";
}

// Makes the directories for a file below base whose path is exactly `length` bytes long: names
// of the byte 0xff (six bytes in JSON) where the file system takes such names, else of a
// four-byte character, each name as long as names may be.
std::string make_long_path(const std::string& base, std::size_t length) {
  // The byte 0xff never occurs in valid UTF-8, so a directory named with it shows whether the file
  // system takes arbitrary bytes. The probe is removed at once to leave base as it was.
  const std::string probe = join_path(base, std::string(8, '\xff'));
  std::string unit = "\xff";
  try {
    platform::make_directory(probe, 0700);
    platform::remove_tree(probe);
  } catch (const platform::OsError&) {
    unit = "\xf0\x9f\x9b\xa1";
  }
  // 252 is 63 times 4, so full-length names are filled exactly with either unit and need no
  // padding.
  constexpr std::size_t NAME_BYTES = 252;  // below every system's longest name, in units of 4
  std::string path = base;
  while (true) {
    // What remains for names once the next separator is counted. The arithmetic is unsigned, so
    // length has to be larger than the base path plus a separator. With 600 bytes left, one
    // directory uses 253 (252 and a separator) and leaves 347, a second leaves 94, and 94 fits in
    // the last name.
    const std::size_t left = length - path.size() - 1;
    if (left <= NAME_BYTES) {
      std::string name;
      while (name.size() + unit.size() <= left) name += unit;
      // Fills what a whole unit no longer fits into, so the path meets the length to the byte
      // without cutting a character. For 94 bytes and the four-byte unit, 23 units give 92 bytes
      // and two fillers follow.
      name.resize(left, 'f');
      // The last component is not created; the caller writes the file there.
      return join_path(path, name);
    }
    std::string name;
    while (name.size() + unit.size() <= NAME_BYTES) name += unit;
    path = join_path(path, name);
    // Created at once, because the next directory has to be made inside it.
    platform::make_directory(path, 0700);
  }
}

// Repeats change until the file's change time has moved: file systems stamp times at a clock
// tick, so a change right after another may share its time. Whether it moved (Wine, for one,
// keeps no change time that moves with every change).
bool until_change_time_moves(const std::string& path, const std::function<void()>& change) {
  const int64_t before = platform::lstat(path).ctime_ns;
  for (int tries = 0; tries < 10000; ++tries) {
    change();
    if (platform::lstat(path).ctime_ns != before) return true;
  }
  return false;
}

// googletest builds a new fixture object for each test, so every test starts with its own
// temporary directory and a state directory that does not exist yet. No entry, lock or device root
// carries over from one test to the next.
class QuarantineTest : public ::testing::Test {
 protected:
  // A raised interrupt stays pending until it is cleared. TearDown runs even when an ASSERT ended
  // the test early, so the request cannot stop an operation in a later test.
  void TearDown() override { platform::clear_interrupt(); }

  // Options whose hook runs action(path) at one point.
  static VaultOptions at(HookPoint point, std::function<void(const std::string&)> action) {
    VaultOptions options;
    // Point and action are captured by value because the returned options outlive this call.
    // Whatever the action itself captured by reference must still live when the operation runs.
    options.hook = [point, action](HookPoint p, const std::string& path) {
      if (p == point) action(path);
    };
    return options;
  }

  // Moves the directory aside and puts a link to elsewhere in its place.
  static void swap_for_link(const std::string& folder, const std::string& elsewhere) {
    // The rename has to come first, since the link needs the name to be free. The original
    // directory stays reachable under the .real suffix, which is where tests look for the file
    // that was scanned.
    platform::rename_path(folder, folder + ".real");
    testing::make_symlink(elsewhere, folder);
  }

  std::string make_file(const std::string& name, const std::string& content, unsigned mode = 0644) {
    const std::string path = dir / name;
    write_file(path, content);
    // The mode is read back as the system reports it, since it may not keep every bit asked for.
    // Each call overwrites made_mode, so a test that needs the value copies it before making
    // another file.
    made_mode = testing::set_mode(path, mode);
    return path;
  }

  // A finding as a scan of the file's current content would report it.
  FileFinding finding_for(const std::string& path) {
    // Digest and size come from the same read, so they always agree with each other. A test that
    // wants a stale finding calls this first and changes the file afterwards, or edits a field of
    // the result.
    const std::string content = read_file(path);
    FileFinding f;
    f.path = path;
    f.sha256 = sha256_of(content);
    f.size = static_cast<int64_t>(content.size());
    f.severity = Severity::High;
    f.matches.push_back(
        RuleMatch{"builtin:test", "Test", RuleKind::Sha256, Severity::High, "d", "builtin"});
    return f;
  }

  std::vector<std::string> entry_names() {
    // A refusal can come before the entries directory is made, and that counts as no entries
    // rather than as an error.
    if (!platform::lexists(entries())) return {};
    return platform::list_directory(entries());
  }

  std::string entries() { return quarantine_entries_dir(state); }
  std::string entry_dir(const std::string& id) { return join_path(entries(), id); }
  // Reads the file directly instead of through the listing and checks no MAC, so metadata that the
  // vault would refuse can still be loaded and altered.
  json::Value stored_metadata(const std::string& id) {
    return json::strict_json_loads(read_file(join_path(entry_dir(id), METADATA_NAME)));
  }

  // Rewrites an entry's metadata with a valid MAC, as someone holding the device root could.
  template <typename F>
  void resign(const std::string& id, F&& change) {
    // The change is made before signing, so the new MAC covers it and the reader gets past
    // authentication to the check the test is aiming at.
    json::Value metadata = stored_metadata(id);
    change(metadata);
    atomic_write_json(join_path(entry_dir(id), METADATA_NAME),
                      sign_metadata(load_device_root(state, false), metadata));
  }

  // Quarantines the finding as a check of the test's folder would: below that folder, held
  // from now on.
  json::Value quarantine(const FileFinding& finding, const VaultOptions& options = {}) {
    // The roots are built here, so directories are held only from this call on, and a swap made
    // earlier by the test would go unnoticed. Tests that need an earlier hold build their own
    // QuarantineRoots. The temporary lives until the whole call has returned.
    return quarantine_finding(finding, state, QuarantineRoots({dir.path()}), options);
  }

  // Uses the form without roots or options. The source is gone afterwards, so its path is free
  // again for a restore without a destination.
  std::string make_entry(const std::string& name, const std::string& content) {
    const std::string path = make_file(name, content);
    return quarantine_finding(finding_for(path), state).find("id")->as_string();
  }

  // Builds an entry of the older schema by hand: the content is stored as plain bytes, and the
  // twelve metadata members include no MAC, content tag or vault envelope. The metadata text is
  // returned so that a test can parse it and derive variants from it.
  std::string legacy_entry(const std::string& id, const std::string& content) {
    platform::make_directories(entry_dir(id));
    write_file(join_path(entry_dir(id), LEGACY_CONTENT_NAME), content);
    const json::Value metadata{{"schema", LEGACY_METADATA_SCHEMA},
                               {"id", id},
                               {"state", "quarantined"},
                               {"original_path", dir / "legacy.txt"},
                               {"sha256", sha256_of(content)},
                               {"size", static_cast<int64_t>(content.size())},
                               {"original_mode", 0640},
                               {"original_modified_ns", 1500000000000000000LL},
                               {"created_at", "2024-01-02T03:04:05Z"},
                               {"quarantined_at", "2024-01-02T03:04:06Z"},
                               {"restore_history", json::Value::array()},
                               {"matches", json::Value::array()}};
    const std::string text = json::readable_json(metadata) + "\n";
    write_file(join_path(entry_dir(id), METADATA_NAME), text);
    return text;
  }

  // Looks in one folder, not below it, for the hidden names a restore gives its temporaries. An
  // empty result means no decrypted remains under such a name.
  std::vector<std::string> restore_leftovers(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& n : platform::list_directory(folder))
      if (n.starts_with(".ambrel-restore.")) out.push_back(n);
    return out;
  }

  // Must stay declared before state, because members are initialised in declaration order and
  // state is built from this path.
  TempDir dir;
  std::string state = dir / "state";
  unsigned made_mode = 0;  // the mode make_file's file got, as the system reports it
};

// These cases can be refused by looking at the path, the file type or the size, before any content
// is copied. The proof is that not even the state directory has appeared.
TEST_F(QuarantineTest, RefusalsBeforeTheCopyCreateNothing) {
  const std::string plain = make_file("plain.bin", "abc");
  if (testing::symlinks_supported()) {
    testing::make_symlink(plain, dir / "link");
    testing::make_symlink(dir.path(), dir / "up");
  }
  if (testing::fifos_supported()) testing::make_fifo(dir / "fifo");
  platform::make_directories(dir / "folder");
  FileFinding relative = finding_for(plain);
  relative.path = "plain.bin";
  // The file holds three bytes and the finding says two, as if it had grown since the scan; the
  // size alone gives the mismatch away.
  FileFinding grown = finding_for(plain);
  grown.size = 2;
  // Borrows the digest and size of the plain file and changes just the path. Calling finding_for
  // on these names would not work: reading the FIFO would block, and the missing file has nothing
  // to read.
  auto at = [&](const std::string& name) {
    FileFinding f = finding_for(plain);
    f.path = dir / name;
    return f;
  };
  struct Case {
    FileFinding finding;
    std::string message;
  } cases[] = {
      {relative, "quarantine requires an absolute source path"},
      {at("link"), "quarantine source must be a regular, non-link file"},
      {at("fifo"), "quarantine source must be a regular, non-link file"},
      {at("folder"), "quarantine source must be a regular, non-link file"},
      // Below the scanned folder nothing is followed: the link is named.
      {at("up/plain.bin"), "quarantine source path passes through a link: " + (dir / "up")},
      {at("gone"), "cannot inspect source file: " +
                       std::string(platform::OsError(ENOENT, dir / "gone").what())},
      {grown, "source no longer matches the verified scan finding"},
  };
  for (const auto& c : cases) {
    // Two cases name an absent path on purpose: the one called gone, and the relative one, which
    // would be looked up in the working directory. They must run although nothing is found there.
    if (!platform::lexists(c.finding.path) && c.finding.path != dir / "gone" &&
        c.finding.path != relative.path)
      continue;  // a link or FIFO this system cannot make
    EXPECT_EQ(refusal([&] { quarantine(c.finding); }), c.message) << c.finding.path;
    EXPECT_FALSE(platform::lexists(state)) << c.finding.path;
  }
  EXPECT_EQ(read_file(plain), "abc");
}

TEST_F(QuarantineTest, SameSizeDifferentContentIsRefusedAfterReadingAndLeavesNoName) {
  // Both texts are seven bytes long, so the size check passes and the difference shows only in the
  // digest, after the content has been read.
  const std::string path = make_file("f.bin", "scanned");
  const FileFinding finding = finding_for(path);
  write_file(path, "changed");
  EXPECT_EQ(refusal([&] { quarantine_finding(finding, state); }),
            "source no longer matches the verified scan finding");
  EXPECT_EQ(read_file(path), "changed");
  // entry_names also returns names starting with a dot, so a half-written temporary entry would be
  // caught here too.
  EXPECT_TRUE(entry_names().empty());
  EXPECT_TRUE(platform::lexists(device_root_path(state)));  // the root outlives the refusal
}

TEST_F(QuarantineTest, CommittedEntryIsCompleteVerifiableAndRestorable) {
  // Two full chunks and one byte more, so the last chunk holds a single byte. Together with the
  // empty and the short content this covers no data, less than one chunk, and a crossing of chunk
  // boundaries.
  const std::string large = std::string(2 * COPY_CHUNK_BYTES + 1, 'x');
  for (const std::string& content : {std::string(), std::string("EICAR-ish"), large}) {
    const std::string path = make_file("sample.bin", content, 0640);
    const unsigned mode = made_mode;
    // Taken now because the quarantine removes the source, and both the metadata and the restored
    // file are compared with it later.
    const int64_t mtime = platform::lstat(path).mtime_ns;
    const json::Value meta = quarantine_finding(finding_for(path), state);
    const std::string id = meta.find("id")->as_string();
    EXPECT_FALSE(platform::lexists(path));
    // What the call returns has to be what a later reader finds on disk, including the final state
    // set after the source was removed.
    EXPECT_EQ(meta, stored_metadata(id));
    EXPECT_EQ(meta.size(), 16u);
    EXPECT_EQ(meta.find("state")->as_string(), "quarantined");
    EXPECT_TRUE(meta.find("quarantined_at")->is_string());
    EXPECT_EQ(meta.find("original_mode")->as_int(), mode);
    EXPECT_EQ(meta.find("original_modified_ns")->as_int(), mtime);
    // Verification starts from the root stored on disk, as a later process would have to, and not
    // from anything kept in memory.
    const DeviceRoot device = load_device_root(state, false);
    EXPECT_NO_THROW(verify_metadata(device, meta));
    EXPECT_NO_THROW(validate_quarantine_record(*meta.find("cairn"), id, sha256_of(content)));
    EXPECT_EQ(decode_base64_member(*meta.find("content_tag"), "tag").size(), TAG_BYTES);
    const std::string ciphertext = read_file(join_path(entry_dir(id), CONTENT_NAME));
    // The ciphertext is exactly as long as the content, because the authentication tag is kept in
    // the metadata and not appended to the file.
    EXPECT_EQ(ciphertext.size(), content.size());
    // Empty content has an empty ciphertext, so the two would be equal without anything being
    // wrong.
    if (!content.empty()) {
      EXPECT_NE(ciphertext, content);
    }
    EXPECT_TRUE(has_owner_only_mode(entry_dir(id), 0700));
    EXPECT_TRUE(has_owner_only_mode(join_path(entry_dir(id), CONTENT_NAME), 0600));

    // Without a destination the restore goes to the original path, which is free because the
    // quarantine removed the source.
    const json::Value result = restore_entry(id, state, std::nullopt);
    EXPECT_EQ(result.find("size")->as_int(), static_cast<int64_t>(content.size()));
    EXPECT_EQ(read_file(path), content);
    EXPECT_EQ(file_mode(path), mode);
    EXPECT_EQ(platform::lstat(path).mtime_ns, mtime);
    // The restore put the file back under the name the next round uses. The entry itself is kept,
    // so the entries directory holds three in the end.
    platform::unlink_path(path);
  }
  EXPECT_TRUE(has_owner_only_mode(entries(), 0700));
  // A name starting with a dot marks a temporary, so finding one would mean that an entry was
  // never moved to its final name.
  for (const auto& name : entry_names()) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST_F(QuarantineTest, PermissionChangeBeforeQuarantineIsNotAChange) {
  const std::string path = make_file("p.bin", "perm", 0644);
  const FileFinding finding = finding_for(path);
  const unsigned mode = testing::set_mode(path, 0600);
  const json::Value meta = quarantine(finding);
  EXPECT_EQ(meta.find("state")->as_string(), "quarantined");
  EXPECT_EQ(meta.find("original_mode")->as_int(), mode);
  EXPECT_FALSE(platform::lexists(path));
}

bool change_time_moved = true;

TEST_F(QuarantineTest, SourceTouchedAfterTheCommitLeavesACopyOnlyEntry) {
  struct Case {
    std::string name;
    void (*change)(const std::string& path);
    std::string message_prefix;
    bool source_stays;
  } cases[] = {
      {"deleted", [](const std::string& p) { platform::unlink_path(p); },
       "authenticated recovery copy created, but original could not be removed: ", false},
      {"rewritten", [](const std::string& p) { write_file(p, "a different length"); },
       "authenticated recovery copy created, but source changed before removal", true},
      {"replaced",
       [](const std::string& p) {
         write_file(p + ".new", "original");
         platform::rename_path(p + ".new", p);
       },
       "authenticated recovery copy created, but source changed before removal", true},
      // Only the change time tells these from no change at all.
      {"rewritten, its time put back",
       [](const std::string& p) {
         const platform::FileStatus before = platform::lstat(p);
         change_time_moved = until_change_time_moves(p, [&] {
           write_file(p, "ORIGINAL");
           platform::set_file_times_ns(p, before.mtime_ns, before.mtime_ns);
         });
       },
       "authenticated recovery copy created, but source changed before removal", true},
      {"permissions changed",
       [](const std::string& p) {
         unsigned mode = 0400;  // the write bit: Windows keeps it as the read-only flag
         change_time_moved = until_change_time_moves(p, [&] {
           platform::chmod_path(p, mode);
           mode ^= 0200;
         });
         platform::chmod_path(p, 0600);
       },
       "authenticated recovery copy created, but source changed before removal", true},
  };
  for (const auto& c : cases) {
    const std::string path = make_file(c.name, "original");
    change_time_moved = true;
    std::string entry_id;
    std::string message;
    try {
      quarantine(finding_for(path), at(HookPoint::Committed, c.change));
    } catch (const QuarantinePartialError& e) {
      entry_id = e.entry_id();
      message = e.what();
    }
    // Where the system keeps no change time that this change moves, nothing can tell it from
    // no change at all.
    if (!change_time_moved) continue;
    ASSERT_FALSE(entry_id.empty()) << c.name;
    EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << message;
    if (c.name == std::string("deleted")) {
      EXPECT_EQ(message.substr(std::string(c.message_prefix).size()),
                path + ": No such file or directory");
    }
    EXPECT_EQ(platform::lexists(path), c.source_stays) << c.name;
    const json::Value meta = stored_metadata(entry_id);
    EXPECT_EQ(meta.find("state")->as_string(), "copy_only");
    EXPECT_TRUE(meta.find("quarantined_at")->is_null());
    EXPECT_NO_THROW(verify_metadata(load_device_root(state, false), meta));
    if (c.source_stays) {
      EXPECT_EQ(refusal([&] { restore_entry(entry_id, state, std::nullopt); }),
                "restore destination already exists: " + path);
    }
  }
}

TEST_F(QuarantineTest, ChangeOrInterruptDuringEncryptionLeavesNothingBehind) {
  if (!testing::interrupts_by_signal()) GTEST_SKIP() << testing::NO_SIGNALS;
  // One full chunk and ten bytes, so encryption takes two chunks and the hook acts while the copy
  // is still under way.
  const std::string content(COPY_CHUNK_BYTES + 10, 'q');
  const std::string path = make_file("big.bin", content);
  // Sets the file times to one nanosecond after the epoch and leaves the bytes alone. The changed
  // times are enough to count as a change during encryption.
  const VaultOptions touch = at(HookPoint::EncryptChunk,
                                [](const std::string& p) { platform::set_file_times_ns(p, 1, 1); });
  EXPECT_EQ(refusal([&] { quarantine(finding_for(path), touch); }),
            "source file changed during quarantine encryption");
  EXPECT_TRUE(entry_names().empty());
  EXPECT_EQ(read_file(path), content);

  // A file that grows after every chunk (a busy log) is read to its size at open, not for as
  // long as it grows.
  static int chunks = 0;
  // A static keeps its value when the test is repeated in the same process, so the count starts
  // again from zero.
  chunks = 0;
  const VaultOptions grow = at(HookPoint::EncryptChunk, [](const std::string& p) {
    ++chunks;
    FILE* f = std::fopen(p.c_str(), "ab");
    std::fputs(std::string(COPY_CHUNK_BYTES, 'g').c_str(), f);
    std::fclose(f);
  });
  EXPECT_EQ(refusal([&] { quarantine(finding_for(path), grow); }),
            "source file changed during quarantine encryption");
  // The size at open was one chunk plus ten bytes, which makes two reads. The hook appends a whole
  // chunk after each, so reading to the end of the file would have gone on past two.
  EXPECT_EQ(chunks, 2);
  EXPECT_TRUE(entry_names().empty());
  // The hook left two extra chunks in the file; the interrupt case below compares it with the
  // original content.
  write_file(path, content);

  // The handlers have to be installed before the signal is raised, because the default action of
  // an interrupt would end the test process.
  platform::install_interrupt_handlers();
  const VaultOptions interrupt =
      at(HookPoint::EncryptChunk, [](const std::string&) { testing::raise_interrupt(); });
  // An interrupt is reported as Interrupted and not as a refusal, so it is checked by exception
  // type. Cleanup has to happen on this path as well.
  EXPECT_THROW(quarantine(finding_for(path), interrupt), Interrupted);
  EXPECT_TRUE(entry_names().empty());
  EXPECT_EQ(read_file(path), content);
}

// A full disk (or any other system failure) at each step of a quarantine: before the commit
// nothing is left and the source stays; after it the entry is kept and the outcome names it,
// and a source that is gone is never reported as a failure.
TEST_F(QuarantineTest, SystemFailuresLeaveNothingBehindOrNameTheEntryThatHoldsTheFile) {
  const auto full = [](const std::string& p) { throw OsError(ENOSPC, p + ".amv2"); };
  const std::string key = device_root_path(state);
  const auto hide_root = [&](const std::string&) { platform::rename_path(key, key + ".away"); };

  const std::string a = make_file("a.bin", "encrypting");
  try {
    quarantine(finding_for(a), at(HookPoint::EncryptChunk, full));
    ADD_FAILURE() << "accepted";
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()), a + ".amv2: No space left on device");
  }
  EXPECT_TRUE(entry_names().empty());
  EXPECT_EQ(read_file(a), "encrypting");

  // The state after the removal cannot even be written (here: no device root to sign it): the
  // file stays, the entry is the recovery copy.
  const std::string b = make_file("b.bin", "recording");
  std::string kept_id;
  try {
    quarantine(finding_for(b), at(HookPoint::Committed, hide_root));
  } catch (const QuarantinePartialError& e) {
    kept_id = e.entry_id();
    EXPECT_EQ(std::string(e.what()),
              "authenticated recovery copy created, but original was kept: its removal could not "
              "be recorded: device root key is unavailable; the entry still reads copy_ready: "
              "device root key is unavailable");
  }
  platform::rename_path(key + ".away", key);
  ASSERT_FALSE(kept_id.empty());
  EXPECT_EQ(read_file(b), "recording");
  EXPECT_EQ(stored_metadata(kept_id).find("state")->as_string(), "copy_ready");

  // Gone from its place, not recorded: the result names the entry, which gives the file back.
  const std::string c = make_file("c.bin", "moved");
  json::Value entry;
  try {
    quarantine(finding_for(c), at(HookPoint::Removed, full));
  } catch (const QuarantineUnrecordedError& e) {
    entry = e.entry();
    EXPECT_EQ(std::string(e.what()),
              "moved into quarantine entry " + entry.find("id")->as_string() +
                  ", but its state could not be recorded (the entry still reads copy_ready): " + c +
                  ".amv2: No space left on device");
  }
  ASSERT_TRUE(entry.is_object());
  EXPECT_FALSE(platform::lexists(c));
  const std::string id = entry.find("id")->as_string();
  EXPECT_EQ(entry.find("original_path")->as_string(), c);
  EXPECT_EQ(stored_metadata(id).find("state")->as_string(), "copy_ready");
  EXPECT_EQ(platform::list_directory(entry_dir(id)).size(), 2u);  // no staged metadata left
  restore_entry(id, state, std::nullopt);
  EXPECT_EQ(read_file(c), "moved");
}

// Restoring: what fails before the file has its name leaves nothing; what fails after it is
// reported as what could not be done after a restore, never as a failed restore.
TEST_F(QuarantineTest, RestoreFailuresSayWhetherTheFileWasRestored) {
  const std::string id = make_entry("r.bin", "restore me");
  const std::string metadata = read_file(join_path(entry_dir(id), METADATA_NAME));
  const std::string key = device_root_path(state);
  for (const bool named : {false, true}) {
    // The record of the restore cannot be written (no device root to sign it): nothing is
    // published.
    const std::string early = dir / (named ? "early-named.bin" : "early.bin");
    VaultOptions hide = at(HookPoint::RestoreChunk,
                           [&](const std::string&) { platform::rename_path(key, key + ".away"); });
    hide.named_restore_temporary = named;
    EXPECT_EQ(refusal([&] { restore_entry(id, state, early, hide); }),
              "device root key is unavailable");
    platform::rename_path(key + ".away", key);
    EXPECT_FALSE(platform::lexists(early));

    // Published, then the disk is full.
    const std::string late = dir / (named ? "late-named.bin" : "late.bin");
    VaultOptions full =
        at(HookPoint::Published, [](const std::string& p) { throw OsError(ENOSPC, p + ".x"); });
    full.named_restore_temporary = named;
    EXPECT_EQ(refusal([&] { restore_entry(id, state, late, full); }),
              "quarantine entry " + id + " was restored to " + late +
                  ", but the restore could not be recorded in the entry: " + late +
                  ".x: No space left on device");
    EXPECT_EQ(read_file(late), "restore me");
    EXPECT_TRUE(restore_leftovers(dir.path()).empty());
    EXPECT_FALSE(platform::lexists(restore_pending_path(state, id)));
    EXPECT_EQ(read_file(join_path(entry_dir(id), METADATA_NAME)), metadata);
    EXPECT_EQ(platform::list_directory(entry_dir(id)).size(), 2u);
  }
}

// A writer killed while it builds an entry leaves its hidden folder; the next quarantine
// removes such folders, but never while any writer, in this process or another, may still
// be building one (it holds the writers' lock).
TEST_F(QuarantineTest, PartialEntriesOfKilledWritersAreSweptNeverARunningOnes) {
  make_entry("first.bin", "makes the folders");
  const std::string partial = ".33333333-3333-4333-8333-333333333333.abc_1234";
  const auto leave_partial = [&] {
    platform::make_directories(join_path(join_path(entries(), partial), "deeper"));
    write_file(join_path(join_path(entries(), partial), CONTENT_NAME), "partial ciphertext");
  };
  // Names the sweep is not for: not in the temporary folders' form, or a link in that form.
  platform::make_directories(join_path(entries(), ".not-a-partial-entry"));
  platform::make_directories(dir / "outside");
  write_file(dir / "outside/keep.txt", "keep");
  const std::string linked = ".44444444-4444-4444-8444-444444444444.zzzzzzzz";
  const bool links = testing::symlinks_supported();
  if (links) testing::make_symlink(dir / "outside", join_path(entries(), linked));

  leave_partial();
  {
    const StateFolder quarantine(state, "quarantine", false);
    const FileLock running = quarantine.lock_shared(".entries.lock");
    make_entry("second.bin", "while another writer works");
    EXPECT_TRUE(platform::lexists(join_path(entries(), partial)));
  }
  make_entry("third.bin", "alone");
  EXPECT_FALSE(platform::lexists(join_path(entries(), partial)));
  EXPECT_TRUE(platform::lexists(join_path(entries(), ".not-a-partial-entry")));
  if (links) {
    EXPECT_TRUE(platform::try_lstat(join_path(entries(), linked))->is_link());
  }
  EXPECT_EQ(read_file(dir / "outside/keep.txt"), "keep");
  EXPECT_EQ(list_entries(state).entries.size(), 3u);
  // Every writer holds the lock while it builds its entry.
  bool held_while_writing = false;
  quarantine(finding_for(make_file("fifth.bin", "held")),
             at(HookPoint::EncryptChunk, [&](const std::string&) {
               held_while_writing =
                   !StateFolder(state, "quarantine", false).try_lock(".entries.lock");
             }));
  EXPECT_TRUE(held_while_writing);

  if (!testing::child_processes_supported()) return;
  // A real kill in the middle of the encryption.
  const std::string big = make_file("big.bin", std::string(3 * COPY_CHUNK_BYTES, 'b'));
  const VaultOptions kill =
      at(HookPoint::EncryptChunk, [](const std::string&) { testing::kill_this_process(); });
  ASSERT_EQ(testing::run_in_child([&] { quarantine(finding_for(big), kill); }),
            testing::kill_signal());
  const auto hidden = [&] {
    std::vector<std::string> out;
    for (const auto& name : entry_names())
      if (name.size() == partial.size() && name[0] == '.') out.push_back(name);
    return out;
  };
  EXPECT_EQ(hidden().size(), 1u + (links ? 1u : 0u));
  make_entry("fourth.bin", "sweeps it");
  EXPECT_EQ(hidden().size(), links ? 1u : 0u);
  EXPECT_TRUE(platform::lexists(big));
}

TEST_F(QuarantineTest, InterruptedRestoreLeavesNoFileAndNoHistory) {
  if (!testing::interrupts_by_signal()) GTEST_SKIP() << testing::NO_SIGNALS;
  const std::string id = make_entry("i.bin", "interrupt me");
  // The raw text is kept and compared byte for byte at the end, so a new history item or a changed
  // state would show up even in metadata that is still valid.
  const std::string before = read_file(join_path(entry_dir(id), METADATA_NAME));
  platform::install_interrupt_handlers();
  // Raised before the restore begins, so the request is already pending when the restore first
  // looks for one.
  testing::raise_interrupt();
  EXPECT_THROW(restore_entry(id, state, dir / "out.bin"), Interrupted);
  platform::clear_interrupt();
  EXPECT_FALSE(platform::lexists(dir / "out.bin"));
  EXPECT_TRUE(restore_leftovers(dir.path()).empty());
  EXPECT_EQ(read_file(join_path(entry_dir(id), METADATA_NAME)), before);
}

TEST_F(QuarantineTest, TargetAppearingBeforeTheLinkIsNeverReplaced) {
  const std::string id = make_entry("t.bin", "ours");
  const std::string before = read_file(join_path(entry_dir(id), METADATA_NAME));
  // A restore can work through a file without a name or through a hidden temporary. Both ways end
  // in making the target name, and both have to refuse when that name is taken.
  for (const bool named : {false, true}) {
    const std::string target = dir / (named ? "race-named.bin" : "race.bin");
    // The hook receives the target path and creates a file there at the last moment, after the
    // earlier check for an existing destination has passed.
    VaultOptions occupy =
        at(HookPoint::BeforeLink, [](const std::string& p) { write_file(p, "theirs"); });
    occupy.named_restore_temporary = named;
    EXPECT_EQ(refusal([&] { restore_entry(id, state, target, occupy); }),
              "restore destination appeared during restore: " + target);
    EXPECT_EQ(read_file(target), "theirs");
    EXPECT_TRUE(restore_leftovers(dir.path()).empty());
    // The note about pending temporaries must go as well, since no temporary is left for a later
    // restore to remove.
    EXPECT_FALSE(platform::lexists(restore_pending_path(state, id)));
    EXPECT_EQ(read_file(join_path(entry_dir(id), METADATA_NAME)), before);
  }
}

TEST_F(QuarantineTest, ALinkFailureNamesItsRealCause) {
  const std::string id = make_entry("n.bin", "no link");
  const std::string before = read_file(join_path(entry_dir(id), METADATA_NAME));
  const std::string target = dir / "nolink.bin";
  // Taking the temporary name away makes the link fail with "no such file", which is no sign of
  // a file system without hard links.
  VaultOptions take_away = at(HookPoint::BeforeLink, [&](const std::string&) {
    for (const auto& name : restore_leftovers(dir.path())) platform::unlink_path(dir / name);
  });
  // A hidden name is forced because a file without a name would give the hook nothing to take
  // away.
  take_away.named_restore_temporary = true;
  EXPECT_EQ(refusal([&] { restore_entry(id, state, target, take_away); }),
            "cannot create restore destination: " + target + ": No such file or directory");
  EXPECT_FALSE(platform::lexists(target));
  EXPECT_EQ(read_file(join_path(entry_dir(id), METADATA_NAME)), before);
  EXPECT_FALSE(platform::lexists(restore_pending_path(state, id)));
}

// The directory holding the scanned file is exchanged for a link to a directory holding an
// identical copy, after the scanned folder was held: before the quarantine starts, or between
// the last identity check and the removal. The copy elsewhere is never touched; the file that
// was scanned goes exactly when it is reached through the directories held.
TEST_F(QuarantineTest, SourceDirectorySwappedForALinkNeverCostsAnotherDirectoryItsFile) {
  if (!testing::symlinks_supported()) GTEST_SKIP() << testing::NO_SYMLINKS;
  const std::string content = "identical content";
  struct Case {
    // Each row states when the swap happens and which folder was named as the root. Expected
    // refusals end in a colon because the name of the swapped folder, which varies with the case,
    // is appended when they are compared.
    std::string name;
    bool folder_is_root;               // the scanned folder itself, or its parent, is the root
    std::optional<HookPoint> swap_at;  // none: swapped before the quarantine starts
    std::string outcome;
  } cases[] = {
      {"below", false, std::nullopt, "quarantine source path passes through a link: "},
      {"at-removal", false, HookPoint::BeforeRemoval, "(accepted)"},
      {"root", true, std::nullopt, "(accepted)"},
  };
  for (const auto& c : cases) {
    const std::string folder = dir / c.name;
    const std::string victim = dir / (c.name + "-victim");
    platform::make_directories(folder);
    platform::make_directories(victim);
    // Both files hold the same bytes, so neither size nor digest can tell which directory was
    // reached. The outcome depends entirely on how the path is followed.
    write_file(folder + "/passwd", content);
    write_file(victim + "/passwd", content);
    const FileFinding finding = finding_for(folder + "/passwd");
    // Built before any swap, so the directories are held as they were when the scan named them.
    const QuarantineRoots roots({c.folder_is_root ? folder : dir.path()});
    VaultOptions options;
    // With a hook the swap happens inside the quarantine, at the removal. Without one it happens
    // here, before the call but after the roots were held.
    if (c.swap_at)
      options = at(*c.swap_at, [&](const std::string&) { swap_for_link(folder, victim); });
    else
      swap_for_link(folder, victim);
    const std::string outcome =
        refusal([&] { quarantine_finding(finding, state, roots, options); });
    EXPECT_EQ(outcome, c.outcome == "(accepted)" ? c.outcome : c.outcome + folder) << c.name;
    EXPECT_EQ(read_file(victim + "/passwd"), content) << c.name;
    // The scanned file now sits in the renamed directory. It is still there exactly when the
    // quarantine was refused; in the accepted cases it was removed through the held directory,
    // although its old path by then leads to the other copy.
    EXPECT_EQ(platform::lexists(folder + ".real/passwd"), c.outcome != "(accepted)") << c.name;
  }
}

// Links above a scanned folder are resolved once, as the user named it (a home directory or a
// download folder reached through a link); restoring back there works the same way.
TEST_F(QuarantineTest, LinksAboveTheScannedFolderAndTheRestoreParentAreFollowed) {
  if (!testing::symlinks_supported()) GTEST_SKIP() << testing::NO_SYMLINKS;
  platform::make_directories(dir / "var/home/Downloads/sub");
  platform::make_directories(dir / "x");
  testing::make_symlink(dir / "var/home", dir / "x/home");
  const std::string root = dir / "x/home/Downloads";
  const std::string path = join_path(root, "sub/eicar.bin");
  write_file(path, "matched");
  const json::Value meta =
      quarantine_finding(finding_for(path), state, QuarantineRoots({root}), VaultOptions{});
  EXPECT_EQ(meta.find("state")->as_string(), "quarantined");
  EXPECT_EQ(meta.find("original_path")->as_string(), path);
  EXPECT_FALSE(platform::lexists(dir / "var/home/Downloads/sub/eicar.bin"));

  const std::string id = meta.find("id")->as_string();
  EXPECT_EQ(restore_entry(id, state, std::nullopt).find("destination")->as_string(), path);
  EXPECT_EQ(read_file(dir / "var/home/Downloads/sub/eicar.bin"), "matched");
  // The restore parent itself must still be a real directory.
  testing::make_symlink(dir / "var/home/Downloads/sub", dir / "var/home/Downloads/linked");
  EXPECT_EQ(refusal([&] { restore_entry(id, state, root + "/linked/again.bin"); }),
            "restore parent must be an existing, non-reparse directory: " + root + "/linked");
}

TEST_F(QuarantineTest, ARootNamedAsALinkIsFollowedOnceAndNothingBelowIt) {
  if (!testing::symlinks_supported()) GTEST_SKIP() << testing::NO_SYMLINKS;
  // ~/Downloads as a link to a folder on another disk; its findings keep the spelling named.
  platform::make_directories(dir / "mnt/d/Downloads/sub");
  platform::make_directories(dir / "mnt/other");
  platform::make_directories(dir / "home");
  testing::make_symlink(dir / "mnt/d/Downloads", dir / "home/Downloads");
  testing::make_symlink(dir / "mnt/other", dir / "mnt/d/Downloads/linked");
  const std::string root = dir / "home/Downloads";
  write_file(dir / "mnt/d/Downloads/sub/a.bin", "first");
  write_file(dir / "mnt/d/Downloads/b.bin", "second");
  write_file(dir / "mnt/other/c.bin", "third");
  const QuarantineRoots roots({root});
  const json::Value meta =
      quarantine_finding(finding_for(join_path(root, "sub/a.bin")), state, roots, VaultOptions{});
  EXPECT_EQ(meta.find("state")->as_string(), "quarantined");
  EXPECT_EQ(meta.find("original_path")->as_string(), join_path(root, "sub/a.bin"));
  EXPECT_FALSE(platform::lexists(dir / "mnt/d/Downloads/sub/a.bin"));

  // A link below the root is never followed.
  const std::string below = join_path(root, "linked/c.bin");
  EXPECT_EQ(refusal([&] { quarantine_finding(finding_for(below), state, roots, VaultOptions{}); }),
            "quarantine source path passes through a link: " + join_path(root, "linked"));
  EXPECT_EQ(read_file(dir / "mnt/other/c.bin"), "third");

  // The root was resolved when it was held: pointed elsewhere since, it still means the folder
  // it led to then.
  const std::string b = join_path(root, "b.bin");
  const FileFinding b_finding = finding_for(b);
  platform::unlink_path(root);
  testing::make_symlink(dir / "mnt/other", root);
  write_file(dir / "mnt/other/b.bin", "second");
  EXPECT_EQ(quarantine_finding(b_finding, state, roots, VaultOptions{}).find("state")->as_string(),
            "quarantined");
  EXPECT_FALSE(platform::lexists(dir / "mnt/d/Downloads/b.bin"));
  EXPECT_EQ(read_file(dir / "mnt/other/b.bin"), "second");
}

// Thousands of roots (a shell pattern) do not hold thousands of directories open: files in
// one folder share its hold, and roots past the bound are resolved when first reached.
TEST_F(QuarantineTest, ManyRootsAreAllQuarantinableWithABoundedNumberOfDirectoriesHeld) {
  std::vector<std::string> roots;
  // Twenty more directories than may be held open, so the last ones can be handled only by
  // resolving them when they are first reached.
  for (std::size_t i = 0; i < QuarantineRoots::MAX_HELD_DIRECTORIES + 20; ++i) {
    roots.push_back(dir / ("d" + std::to_string(i)));
    platform::make_directories(roots.back());
  }
  const std::string shared = make_file("shared.bin", "in the parent of every root");
  // A root may also be a single file. What has to be held for it is the directory that contains
  // it.
  roots.push_back(shared);
  // The root just before the shared file, which is the last directory added and so lies past the
  // bound.
  const std::string last = join_path(roots[roots.size() - 2], "x.bin");
  write_file(last, "below the last directory root");
  const QuarantineRoots held(roots);
  for (const std::string& path : {last, shared})
    EXPECT_EQ(quarantine_finding(finding_for(path), state, held).find("state")->as_string(),
              "quarantined")
        << path;
  EXPECT_FALSE(platform::lexists(last));
  EXPECT_FALSE(platform::lexists(shared));
}

TEST_F(QuarantineTest, RestoreWhoseParentIsSwappedForALinkWritesOnlyWhereItBegan) {
  if (!testing::symlinks_supported()) GTEST_SKIP() << testing::NO_SYMLINKS;
  const std::string id = make_entry("r.bin", "restore me");
  const std::string folder = dir / "target";
  const std::string victim = dir / "victim";
  platform::make_directories(folder);
  platform::make_directories(victim);
  // The swap comes after the content has been written and just before it gets its final name, the
  // moment when looking the path up again would lead into the other directory.
  const VaultOptions swap =
      at(HookPoint::BeforeLink, [&](const std::string&) { swap_for_link(folder, victim); });
  const json::Value result = restore_entry(id, state, folder + "/r.bin", swap);
  // The result reports the destination as it was asked for, although the file was created in the
  // directory opened at the start, which by now is called target.real.
  EXPECT_EQ(result.find("destination")->as_string(), folder + "/r.bin");
  EXPECT_EQ(read_file(folder + ".real/r.bin"), "restore me");
  EXPECT_TRUE(platform::list_directory(victim).empty());
  EXPECT_TRUE(restore_leftovers(folder + ".real").empty());
}

TEST_F(QuarantineTest, RestoreHistoryKeepsTheLastHundred) {
  const std::string id = make_entry("h.bin", "history");
  platform::make_directories(dir / "out");
  // One restore more than the history holds. The item for out/0 is dropped, so the oldest one left
  // is out/1 and the newest is out/100.
  for (int i = 0; i < 101; ++i) restore_entry(id, state, dir / ("out/" + std::to_string(i)));
  const json::Value meta = stored_metadata(id);
  const json::Array& history = meta.find("restore_history")->as_array();
  ASSERT_EQ(history.size(), MAX_RESTORE_HISTORY);
  EXPECT_EQ(history.front().find("destination")->as_string(), dir / "out/1");
  EXPECT_EQ(history.back().find("destination")->as_string(), dir / "out/100");
  // The count in the listing is the length of the history kept, so it stays at 100 after 101
  // restores.
  EXPECT_EQ(list_entries(state).entries.at(0).find("restore_count")->as_int(), 100);
}

// The restore history keeps the newest items within its count and its byte bound, and its
// byte count is exactly what the items add to the metadata file.
TEST(RestoreHistory, KeepsTheNewestWithinItsCountAndItsBytes) {
  // The number at the start of the destination makes each item unique, so the checks below can
  // tell exactly which ones were kept.
  auto item = [](std::size_t n, std::size_t path_bytes) {
    return json::Value{{"restored_at", "2025-01-31T23:59:07Z"},
                       {"destination", "/" + std::to_string(n) + std::string(path_bytes, '\xff')}};
  };
  // Short paths meet the count first; paths whose every byte takes a six-byte escape meet the
  // byte bound first.
  struct Case {
    std::size_t path_bytes;
    // The first case makes 110 restores where 100 may be kept. In the second, each path takes
    // about 300,000 bytes once escaped (50,000 times six), so 30 of them exceed the byte bound
    // long before the count matters.
    std::size_t restores;
  } cases[] = {{10, MAX_RESTORE_HISTORY + 10}, {50000, 30}};
  for (const auto& c : cases) {
    json::Array history;
    for (std::size_t n = 0; n < c.restores; ++n)
      append_restore_history(history, item(n, c.path_bytes));
    ASSERT_LE(history.size(), MAX_RESTORE_HISTORY);
    ASSERT_LT(history.size(), c.restores);
    EXPECT_EQ(history.back(), item(c.restores - 1, c.path_bytes));
    // The items kept must be an unbroken run up to the newest: after 110 restores with 100 kept,
    // the first one is item 10.
    EXPECT_EQ(history.front(), item(c.restores - history.size(), c.path_bytes));
    EXPECT_LE(history_file_bytes(history), MAX_RESTORE_HISTORY_BYTES);
    // Fewer items than the count allows means that the byte bound did the trimming. Putting the
    // next older item back must then go over the bound, which shows that no more was dropped than
    // necessary.
    if (history.size() < MAX_RESTORE_HISTORY) {
      json::Array one_more = history;
      one_more.insert(one_more.begin(), item(c.restores - 1 - history.size(), c.path_bytes));
      EXPECT_GT(history_file_bytes(one_more), MAX_RESTORE_HISTORY_BYTES) << c.path_bytes;
    }
    // The two documents differ in nothing but the history, so the difference in file size is what
    // its items add, independent of the other members.
    const json::Value empty{{"id", "x"}, {"restore_history", json::Value::array()}};
    json::Value full = empty;
    full.set("restore_history", history);
    EXPECT_EQ(metadata_file_bytes(full) - metadata_file_bytes(empty), history_file_bytes(history));
  }
  EXPECT_EQ(history_file_bytes({}), 0u);
}

// The largest metadata there can be: every feed rule and both built-in rules matching, each
// with the longest id, name, description and source in the characters that take the most
// bytes; the file at the longest path the system allows (names of bytes that each take an
// escape, where the file system takes them); and a restore history full of the longest paths.
// Quarantine writes it, the listing accepts it, and a restore rewrites it and restores.
TEST_F(QuarantineTest, TheLargestMetadataIsWrittenAndReadBack) {
  // Where Wine maps the Windows paths onto shorter POSIX ones, no file can have the longest.
  const std::size_t path_bytes = std::min<std::size_t>(
      platform::path_bytes_limit() - 1, testing::running_on_wine() ? 1000 : SIZE_MAX);
  const std::string path = make_long_path(dir.path(), path_bytes);
  write_file(path, "matched by everything");
  FileFinding finding = finding_for(path);
  const std::string widest = "\xf0\x9f\x9b\xa1";  // four bytes, written as they are
  auto text = [&](std::size_t chars) {
    std::string t;
    for (std::size_t i = 0; i < chars; ++i) t += widest;
    return t;
  };
  finding.matches.clear();
  for (std::size_t i = 0; i < feed::MAX_RULES + scan::builtin_rules().size(); ++i) {
    std::string id = "r" + std::to_string(i) + ".";
    id.resize(RULE_ID_MAX_CHARS, 'x');
    finding.matches.push_back(RuleMatch{id, text(RULE_NAME_MAX_CHARS), RuleKind::Literal,
                                        Severity::Critical, text(RULE_DESCRIPTION_MAX_CHARS),
                                        text(RULE_SOURCE_MAX_CHARS)});
  }
  const std::string id = quarantine(finding).find("id")->as_string();
  EXPECT_FALSE(platform::lexists(path));

  const std::string longest(platform::path_bytes_limit() - 2, '\xff');
  resign(id, [&](json::Value& metadata) {
    json::Array history;
    for (std::size_t n = 0; n < MAX_RESTORE_HISTORY; ++n)
      append_restore_history(history, json::Value{{"restored_at", "2025-01-31T23:59:07Z"},
                                                  {"destination", "/" + longest}});
    metadata.set("restore_history", std::move(history));
  });
  EXPECT_EQ(restore_entry(id, state, std::nullopt).find("destination")->as_string(), path);
  EXPECT_EQ(read_file(path), "matched by everything");

  const std::size_t bytes = platform::lstat(join_path(entry_dir(id), METADATA_NAME)).size;
  EXPECT_LE(bytes, MAX_METADATA_BYTES);
  RecordProperty("metadata_bytes", std::to_string(bytes));
  const std::function<std::size_t(const json::Value&)> values = [&](const json::Value& v) {
    std::size_t n = 1;
    if (v.is_array())
      for (const json::Value& item : v.as_array()) n += values(item);
    if (v.is_object())
      for (const json::Member& m : v.as_object()) n += values(m.value);
    return n;
  };
  const std::size_t written_values = values(stored_metadata(id));
  EXPECT_LE(written_values, MAX_METADATA_VALUES);
  RecordProperty("metadata_values", std::to_string(written_values));
  const EntryListing listing = list_entries(state);
  EXPECT_TRUE(listing.errors.empty()) << listing.errors.at(0).find("error")->as_string();
  ASSERT_EQ(listing.entries.size(), 1u);
  const json::Value meta = stored_metadata(id);
  EXPECT_EQ(meta.find("restore_history")->as_array().back().find("destination")->as_string(), path);
  EXPECT_EQ(meta.find("matches")->size(), finding.matches.size());
}

TEST_F(QuarantineTest, MetadataThatCouldOutgrowTheReaderIsRefusedBeforeTheSourceIsTouched) {
  const std::string path = make_file("many.bin", "matched by too much");
  FileFinding finding = finding_for(path);
  // Eight matches whose descriptions each take an eighth of the limit fill it by themselves, and
  // the remaining members push it over. The quotes in the name take two bytes each in JSON, so a
  // count of characters would come out too low.
  const RuleMatch long_match{
      "rule",         std::string(RULE_NAME_MAX_CHARS, '"'),    RuleKind::Literal,
      Severity::High, std::string(MAX_METADATA_BYTES / 8, 'd'), "source"};
  finding.matches.assign(8, long_match);
  const std::string message = refusal([&] { quarantine(finding); });
  EXPECT_EQ(message.rfind("quarantine metadata would be too large to read back: ", 0), 0u)
      << message;
  EXPECT_EQ(read_file(path), "matched by too much");
  EXPECT_TRUE(entry_names().empty());
}

// A restore killed at its second chunk: where the file system offers files without a name,
// nothing decrypted is left under any name; elsewhere the hidden temporary it left (named
// after the entry) is written down, and the next restore of the entry removes it even when
// it restores somewhere else.
TEST_F(QuarantineTest, AKilledRestoreLeavesNoNamedPlaintextOrOnlyWhatTheNextRestoreRemoves) {
  if (!testing::child_processes_supported()) GTEST_SKIP() << testing::NO_CHILD_PROCESSES;
  const std::string content(3 * COPY_CHUNK_BYTES, 'k');
  const std::string id = make_entry("k.bin", content);
  const std::string before = read_file(join_path(entry_dir(id), METADATA_NAME));
  // Tries to create a file without a name in the directory used by the test, since support depends
  // on the file system. The descriptor is closed when the lambda returns, and nothing remains of
  // the probe.
  const bool unnamed_files = [&] {
    const platform::UniqueFd probe = platform::open_directory(dir.path());
    return platform::try_create_unnamed_at(probe.get(), 0600, dir.path()).valid();
  }();
  for (const bool named : {false, true}) {
    const std::string out = dir / (named ? "named" : "unnamed");
    platform::make_directories(out);
    VaultOptions options;
    options.named_restore_temporary = named;
    // The count is advanced in the child process, which works on its own copy; the parent's value
    // stays at zero.
    int chunks = 0;
    options.hook = [&](HookPoint point, const std::string&) {
      if (point == HookPoint::RestoreChunk && ++chunks == 2) testing::kill_this_process();
    };
    // A kill signal cannot be caught, so no cleanup code runs in the child. What is on disk
    // afterwards is what a crash or a power cut during a restore could leave.
    ASSERT_EQ(testing::run_in_child([&] { restore_entry(id, state, out + "/k.bin", options); }),
              testing::kill_signal());
    EXPECT_FALSE(platform::lexists(out + "/k.bin"));
    EXPECT_EQ(read_file(join_path(entry_dir(id), METADATA_NAME)), before);
    const std::vector<std::string> left = restore_leftovers(out);
    // Hidden temporaries are expected when they were forced, or when the file system has no
    // nameless files. In the remaining case nothing may be left and nothing may be written down.
    if (!named && unnamed_files) {
      EXPECT_TRUE(left.empty());
      EXPECT_FALSE(platform::lexists(restore_pending_path(state, id)));
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".ambrel-restore." + id + ".", 0), 0u) << left[0];
    // The hook for the second chunk runs after that chunk was written, so the temporary holds
    // exactly two of the three chunks, in plain form.
    EXPECT_EQ(read_file(join_path(out, left[0])), content.substr(0, 2 * COPY_CHUNK_BYTES));
    EXPECT_EQ(restore_entry(id, state, dir / "elsewhere.bin").find("state")->as_string(),
              "restored");
    EXPECT_TRUE(restore_leftovers(out).empty());
    EXPECT_FALSE(platform::lexists(restore_pending_path(state, id)));
    // The second round restores to the same name again, and an existing destination would be
    // refused.
    platform::unlink_path(dir / "elsewhere.bin");
  }
}

// What the next restore removes: only the temporaries written down for this entry, wherever
// they are; one it cannot reach now stays written down for a later restore.
TEST_F(QuarantineTest, TheNextRestoreRemovesOnlyThisEntrysWrittenDownTemporaries) {
  const std::string id = make_entry("n.bin", "next");
  const std::string other = "22222222-2222-4222-8222-222222222222";
  platform::make_directories(dir / "away");
  const std::string ours = ".ambrel-restore." + id + ".left";
  const std::string theirs = ".ambrel-restore." + other + ".left";
  for (const auto& name : {ours, theirs, std::string("keep.txt")})
    write_file(dir / ("away/" + name), "plaintext");
  const std::string unreachable = dir / "detached";
  auto item = [](const std::string& directory, const std::string& name) {
    return json::Value{{"directory", directory}, {"name", name}};
  };
  // Of these five records just the first and the last may be acted on. The others name another
  // entry's temporary, an ordinary file, and a name that leads out of the recorded directory, so
  // none of them is a plain name with this entry's prefix.
  atomic_write_json(
      restore_pending_path(state, id),
      json::Value(json::Array{item(dir / "away", ours), item(dir / "away", theirs),
                              item(dir / "away", "keep.txt"), item(dir / "away", "../" + ours),
                              item(unreachable, ours)}));
  platform::make_directories(unreachable);
  write_file(unreachable + "/" + ours, "plaintext");
  platform::chmod_path(unreachable, 0);
  // Removing every permission does not stop a privileged user. There the folder can still be
  // entered, and the first restore already removes the temporary.
  const bool denies = !platform::try_lstat(unreachable + "/" + ours);

  EXPECT_EQ(restore_entry(id, state, dir / "n2.bin").find("state")->as_string(), "restored");
  std::vector<std::string> names = platform::list_directory(dir / "away");
  // Directory order is not defined, so the names are sorted before comparing. A dot sorts before
  // letters, which puts the hidden name first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{theirs, "keep.txt"}));
  // Permissions are given back so that the checks below can look inside and the temporary
  // directory can be deleted at the end.
  platform::chmod_path(unreachable, 0700);
  if (denies) {
    // A folder it could not enter (as a disk not attached): still written down, still there.
    EXPECT_TRUE(platform::lexists(unreachable + "/" + ours));
    const json::Value pending = json::strict_json_loads(read_file(restore_pending_path(state, id)));
    // The four other records are gone from the list; the one that could not be dealt with remains
    // for the next restore.
    EXPECT_EQ(pending, json::Value(json::Array{item(unreachable, ours)}));
    EXPECT_EQ(restore_entry(id, state, dir / "n3.bin").find("state")->as_string(), "restored");
  }
  EXPECT_FALSE(platform::lexists(unreachable + "/" + ours));
  EXPECT_FALSE(platform::lexists(restore_pending_path(state, id)));
}

TEST_F(QuarantineTest, RestoresOfOneEntryAreSerialisedByALockOutsideTheEntry) {
  const std::string id = make_entry("l.bin", "locked");
  const std::string other = make_entry("m.bin", "other");
  // An entry restored by an earlier version still holds its lock file; it goes on the next
  // restore.
  write_file(join_path(entry_dir(id), ".restore.lock"), "");
  // The test takes the lock on a descriptor of its own, standing in for a second restore of the
  // same entry that is still running.
  platform::UniqueFd held = platform::open_append_create(restore_lock_path(state, id), 0600, true);
  ASSERT_TRUE(platform::try_lock_exclusive(held.get()));
  EXPECT_EQ(refusal([&] { restore_entry(id, state, dir / "a.bin"); }),
            "another restore of this quarantine entry is in progress");
  EXPECT_FALSE(platform::lexists(dir / "a.bin"));
  // Other entries are not held up.
  EXPECT_EQ(restore_entry(other, state, dir / "b.bin").find("state")->as_string(), "restored");
  platform::unlock(held.get());
  EXPECT_EQ(restore_entry(id, state, dir / "a.bin").find("state")->as_string(), "restored");
  // Both entries must hold nothing besides content and metadata, so the lock file planted above is
  // gone and the restores put none of their own there.
  for (const auto& entry : {id, other}) {
    std::vector<std::string> names = platform::list_directory(entry_dir(entry));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{CONTENT_NAME, METADATA_NAME})) << entry;
  }
  // The lock files are hidden from the listing.
  EXPECT_TRUE(list_entries(state).errors.empty());
  EXPECT_EQ(list_entries(state).entries.size(), 2u);
}

TEST_F(QuarantineTest, EntryIdsAreReadInEveryNotationButOnlyCanonicalIsAccepted) {
  const std::string id = make_entry("u.bin", "uuid");
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = id;
  std::erase(bare, '-');
  const std::string canonical_form = "quarantine entry ID must use canonical UUID form";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{" + id + "}", canonical_form},
      {"urn:uuid:" + id, canonical_form},
      {bare, canonical_form},
      {"URN:UUID:{" + upper + "}", canonical_form},
      {"abc", "quarantine entry ID must be a UUID"},
      {id + "0", "quarantine entry ID must be a UUID"},
      {id.substr(0, 35) + "g", "quarantine entry ID must be a UUID"},
      {"", "quarantine entry ID must be a UUID"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { restore_entry(c.text, state, dir / "x.bin"); }), c.message) << c.text;
  EXPECT_EQ(restore_entry(upper, state, dir / "x.bin").find("id")->as_string(), id);
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(refusal([&] { restore_entry(unknown, state, dir / "y.bin"); }),
            "no quarantine entry with id " + unknown);
  // An unknown id in a state directory never used creates nothing there.
  EXPECT_EQ(refusal([&] { restore_entry(unknown, dir / "never-used", dir / "y.bin"); }),
            "no quarantine entry with id " + unknown);
  EXPECT_FALSE(platform::lexists(dir / "never-used"));
}

TEST_F(QuarantineTest, ListingReportsEachBrokenMetadataAndKeepsGoing) {
  struct Case {
    std::string metadata;  // raw text written over a valid legacy entry's metadata
    std::string message;
  };
  const std::string id = "11111111-1111-4111-8111-111111111111";
  const json::Value base = json::strict_json_loads(legacy_entry(id, "payload"));
  auto with = [&](const char* key, json::Value value) {
    json::Value v = base;
    v.set(key, std::move(value));
    return json::readable_json(v);
  };
  json::Value missing = base;
  missing.erase("matches");
  json::Value padded = base;
  padded.set("matches", json::Value(json::Array{json::Value("")}));
  const std::string padded_text = json::readable_json(padded);
  auto padded_to = [&](std::size_t size) {
    std::string text = padded_text;
    const std::size_t at = text.find("\"\"") + 1;
    text.insert(at, std::string(size - text.size(), 'p'));
    return text;
  };
  json::Value many_values = base;
  many_values.set("matches", json::Array(MAX_METADATA_VALUES, json::Value(0)));
  const Case cases[] = {
      {padded_to(MAX_METADATA_BYTES), "(listed)"},
      {padded_to(MAX_METADATA_BYTES + 1), "quarantine metadata is unexpectedly large"},
      {json::canonical_json_bytes(many_values), "quarantine metadata is unexpectedly large"},
      {"{",
       "invalid quarantine metadata: invalid JSON: Expecting property name enclosed in double "
       "quotes: line 1 column 2 (char 1)"},
      {"[]", "quarantine metadata must be an object"},
      {with("schema", "pellor.tessel.quarantine.v9"), "unsupported quarantine metadata schema"},
      {with("schema", METADATA_SCHEMA), "quarantine metadata fields or identity are invalid"},
      {json::readable_json(missing), "quarantine metadata fields or identity are invalid"},
      {with("id", "22222222-2222-4222-8222-222222222222"),
       "quarantine metadata fields or identity are invalid"},
      {with("sha256", std::string(64, 'A')), "quarantine metadata digest is invalid"},
      {with("size", -1), "quarantine metadata size is invalid"},
      {with("size", "7"), "quarantine metadata size is invalid"},
      {with("size", 7.0), "quarantine metadata size is invalid"},
      {with("state", "deleted"), "quarantine state is invalid"},
      {with("restore_history", json::Value::object()), "quarantine metadata lists are invalid"},
      {with("matches", nullptr), "quarantine metadata lists are invalid"},
  };
  legacy_entry("33333333-3333-4333-8333-333333333333", "neighbour");
  for (const auto& c : cases) {
    write_file(join_path(entry_dir(id), METADATA_NAME), c.metadata);
    const EntryListing listing = list_entries(state);
    if (c.message == "(listed)") {
      EXPECT_EQ(listing.entries.size(), 2u);
      EXPECT_TRUE(listing.errors.empty());
      continue;
    }
    ASSERT_EQ(listing.errors.size(), 1u) << c.message;
    EXPECT_EQ(listing.errors[0], (json::Value{{"entry", id}, {"error", c.message}}));
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].find("id")->as_string(), "33333333-3333-4333-8333-333333333333");
  }
}

TEST_F(QuarantineTest, ListingOrdersNamesSkipsHiddenOnesAndReportsOddDirectories) {
  EXPECT_TRUE(list_entries(state).entries.empty());
  EXPECT_TRUE(list_entries(state).errors.empty());
  const std::string id = make_entry("o.bin", "order");
  platform::make_directories(join_path(entries(), ".a-temporary"));
  platform::make_directories(join_path(entries(), "zz-not-an-id"));
  const std::string upper = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
  platform::make_directories(join_path(entries(), upper));
  write_file(join_path(entries(), "00000000-0000-4000-8000-000000000000"), "plain file");
  const EntryListing listing = list_entries(state);
  ASSERT_EQ(listing.entries.size(), 1u);
  const json::Value& record = listing.entries[0];
  EXPECT_EQ(record.size(), 10u);
  EXPECT_EQ(record.find("encrypted")->as_bool(), true);
  EXPECT_EQ(record.find("restore_count")->as_int(), 0);
  ASSERT_EQ(listing.errors.size(), 3u);
  EXPECT_EQ(listing.errors[0].find("entry")->as_string(), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(listing.errors[0].find("error")->as_string().rfind(
                "cannot read quarantine metadata: " +
                    join_path(entries(), "00000000-0000-4000-8000-000000000000") + ": ",
                0),
            0u)
      << listing.errors[0].find("error")->as_string();
  EXPECT_TRUE(listing.errors[0].find("error")->as_string().ends_with(": Not a directory"));
  EXPECT_EQ(listing.errors[1],
            (json::Value{{"entry", upper},
                         {"error", "cannot read quarantine metadata: " +
                                       join_path(join_path(entries(), upper), METADATA_NAME) +
                                       ": No such file or directory"}}));
  EXPECT_EQ(listing.errors[2], (json::Value{{"entry", "zz-not-an-id"},
                                            {"error", "quarantine entry ID must be a UUID"}}));

  // An upper-case directory that holds the entry's own metadata fails the identity test.
  platform::rename_path(entry_dir(id), join_path(entries(), "X"));
  platform::remove_tree(join_path(entries(), upper));
  std::string upper_id = id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  platform::rename_path(join_path(entries(), "X"), join_path(entries(), upper_id));
  bool found = false;
  for (const auto& e : list_entries(state).errors)
    if (e.find("entry")->as_string() == upper_id) {
      found = true;
      EXPECT_EQ(e.find("error")->as_string(), "quarantine metadata fields or identity are invalid");
    }
  EXPECT_TRUE(found);

  write_file(dir / "not-a-dir", "");
  EXPECT_EQ(refusal([&] {
              list_entries(dir / "not-a-dir");
            }).rfind("cannot list quarantine: " + (dir / "not-a-dir"), 0),
            0u);
}

TEST_F(QuarantineTest, SignedButInconsistentMetadataIsRefusedByTheReader) {
  const std::string id = make_entry("s.bin", "signed");
  const json::Value original = stored_metadata(id);
  // Each change breaks one member of an otherwise valid record, from a wrong type to well-formed
  // base64 of the wrong length. The fifteen-byte tag decodes without trouble, so nothing but the
  // length check can refuse it.
  struct Case {
    void (*change)(json::Value&);
    std::string message;
  } cases[] = {
      // The protection of the other system's device root.
      {[](json::Value& m) {
         m["vault"].set("device_key_protection",
                        platform::dpapi_platform() ? PROTECTION_PREVIEW : PROTECTION_DPAPI);
       },
       "vault device-key protection record is inconsistent"},
      {[](json::Value& m) { m["vault"].set("format", "AMV1"); },
       "unsupported vault envelope field: format"},
      {[](json::Value& m) { m.set("vault", 1); }, "vault envelope must be an object"},
      {[](json::Value& m) { m.set("content_tag", 1); }, "vault content tag must be base64 text"},
      {[](json::Value& m) { m.set("content_tag", "not base64"); },
       "vault content tag is invalid base64"},
      {[](json::Value& m) { m.set("content_tag", base64_encode(std::string(15, 't'))); },
       "vault content tag length is invalid"},
      {[](json::Value& m) { m["cairn"].set("sequence", 1); },
       "CAIRN record field is invalid: sequence"},
      {[](json::Value& m) { m.set("cairn", json::Value::array()); },
       "CAIRN record must be an object"},
  };
  for (const auto& c : cases) {
    resign(id, c.change);
    // Listing and restoring must give the same message, so a user sees one reason for a broken
    // entry whichever way it is met.
    EXPECT_EQ(list_entries(state).errors.at(0).find("error")->as_string(), c.message);
    EXPECT_EQ(refusal([&] { restore_entry(id, state, dir / "never.bin"); }), c.message);
    EXPECT_FALSE(platform::lexists(dir / "never.bin"));
    // The untouched metadata goes back with its own MAC, so the next case starts from a valid
    // entry and changes do not add up.
    atomic_write_json(join_path(entry_dir(id), METADATA_NAME), original);
  }
  // Members outside the AAD are covered by the MAC alone: re-signed, they still restore.
  resign(id, [](json::Value& m) { m.set("state", "copy_only"); });
  EXPECT_EQ(restore_entry(id, state, dir / "ok.bin").find("state")->as_string(), "restored");
  // Members inside it bind the wrapped key.
  resign(id, [](json::Value& m) { m.set("created_at", "2020-01-01T00:00:00Z"); });
  EXPECT_EQ(refusal([&] { restore_entry(id, state, dir / "bound.bin"); }),
            "vault content-key authentication failed");
}

TEST_F(QuarantineTest, ANewDeviceRootCannotOpenOlderEntries) {
  const std::string old_id = make_entry("old.bin", "old");
  legacy_entry("44444444-4444-4444-8444-444444444444", "legacy");
  platform::unlink_path(device_root_path(state));
  // Without the root the MAC of the encrypted entry cannot be checked, so it is reported as an
  // error. The legacy entry needs no key and is still listed.
  EntryListing listing = list_entries(state);
  ASSERT_EQ(listing.errors.size(), 1u);
  EXPECT_EQ(listing.errors[0],
            (json::Value{{"entry", old_id}, {"error", "device root key is unavailable"}}));
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_FALSE(listing.entries[0].find("encrypted")->as_bool());

  // Making an entry creates a new root where the old one is missing. The older entry's error
  // therefore changes from an unavailable key to a failed authentication.
  const std::string new_id = make_entry("new.bin", "new");
  listing = list_entries(state);
  ASSERT_EQ(listing.errors.size(), 1u);
  EXPECT_EQ(listing.errors[0],
            (json::Value{{"entry", old_id}, {"error", "vault metadata authentication failed"}}));
  // The new entry and the legacy one; the entry made under the deleted root appears among the
  // errors instead.
  EXPECT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(restore_entry(new_id, state, std::nullopt).find("encrypted")->as_bool(), true);
}

TEST_F(QuarantineTest, LegacyEntryRestoresAndIsRewrittenWithoutAMac) {
  const std::string id = "55555555-5555-4555-8555-555555555555";
  legacy_entry(id, "legacy content");
  const json::Value result = restore_entry(id, state, std::nullopt);
  // The whole result is compared, so an extra member would fail as well. The size is the 14 bytes
  // of the content, and recovery_copy_retained says that the entry stays after a restore.
  EXPECT_EQ(result, (json::Value{{"id", id},
                                 {"state", "restored"},
                                 {"destination", dir / "legacy.txt"},
                                 {"sha256", sha256_of("legacy content")},
                                 {"size", 14},
                                 {"recovery_copy_retained", true},
                                 {"encrypted", false}}));
  EXPECT_EQ(read_file(dir / "legacy.txt"), "legacy content");
  EXPECT_EQ(file_mode(dir / "legacy.txt"), testing::kept_mode(0640));
  const json::Value meta = stored_metadata(id);
  // Still the twelve members it was made with: the restore updates the state and the history but
  // does not turn the record into the signed format.
  EXPECT_EQ(meta.size(), 12u);
  EXPECT_EQ(meta.find("schema")->as_string(), LEGACY_METADATA_SCHEMA);
  EXPECT_EQ(meta.find("state")->as_string(), "restored");
  // The fixture wrote this file without asking for a mode, so the owner-only mode shows that the
  // restore replaced it.
  EXPECT_TRUE(has_owner_only_mode(join_path(entry_dir(id), METADATA_NAME), 0600));

  // Legacy metadata is unauthenticated: a path that is not text cannot be restored to.
  json::Value odd = meta;
  odd.set("original_path", 7);
  atomic_write_json(join_path(entry_dir(id), METADATA_NAME), odd);
  EXPECT_EQ(refusal([&] { restore_entry(id, state, std::nullopt); }),
            "quarantine metadata original path is invalid");
  // An explicit destination makes the stored path unnecessary, so the same damaged record can
  // still give its content back.
  EXPECT_EQ(refusal([&] { restore_entry(id, state, dir / "elsewhere.txt"); }), "(accepted)");
}

}  // namespace
}  // namespace pellor_tessel::vault
