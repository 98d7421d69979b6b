#include "pellor_tessel/scan/scanner.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/name_order.hpp"
#include "pellor_tessel/scan/rules.hpp"
#include "pellor_tessel/scan/verdicts.hpp"
#include "test_support.hpp"

namespace pellor_tessel::scan {
namespace {

using pellor_tessel::testing::TempDir;
using pellor_tessel::testing::write_file;

std::string test_string() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EIC") +
         std::string("AR-STANDARD-ANTIVIRUS-TEST-") + std::string("FILE!$H+H*");
}

const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Rule literal_rule(const std::string& id, const std::string& bytes,
                  Severity severity = Severity::Low) {
  Rule r;
  r.rule_id = id;
  r.name = id;
  r.kind = RuleKind::Literal;
  r.severity = severity;
  r.description = "d";
  r.source = "test";
  r.literal = bytes;
  return r;
}

Rule digest_rule(const std::string& id, const std::string& digest) {
  Rule r = literal_rule(id, "", Severity::Medium);
  r.kind = RuleKind::Sha256;
  r.literal.reset();
  r.digest = digest;
  return r;
}

// Records the order in which the scanner opens files, and lets a test act right before an
// open or after a chunk.
std::vector<std::string>* g_opened = nullptr;
void (*g_before_open_action)(const std::string&) = nullptr;
void (*g_after_chunk)(const std::string&, int64_t) = nullptr;

// The configuration with the test seams installed (which also keeps inspection on the
// calling thread, in walk order).
ScannerConfig hooked(ScannerConfig config = {}) {
  config.hooks.before_open = [](const std::string& path) {
    if (g_opened) g_opened->push_back(path);
    if (g_before_open_action) g_before_open_action(path);
  };
  config.hooks.after_chunk = [](const std::string& path, int64_t count) {
    if (g_after_chunk) g_after_chunk(path, count);
  };
  return config;
}

ScannerConfig sized(int64_t max_file_bytes, int64_t chunk_bytes) {
  ScannerConfig config = hooked();
  config.max_file_bytes = max_file_bytes;
  config.chunk_bytes = chunk_bytes;
  return config;
}

ScannerConfig excluding(const std::string& path) {
  ScannerConfig config = hooked();
  config.excluded_paths = {path};
  return config;
}

std::vector<std::string> match_ids(const FileFinding& f) {
  std::vector<std::string> ids;
  for (const auto& m : f.matches) ids.push_back(m.rule_id);
  return ids;
}

class ScannerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    g_after_chunk = nullptr;
    g_opened = nullptr;
    g_before_open_action = nullptr;
  }
  std::string path(const std::string& name) const { return dir / name; }
  void mkdir(const std::string& name) const { platform::make_directories(path(name)); }
  void file(const std::string& name, const std::string& content) const {
    write_file(path(name), content);
  }
  std::vector<std::string> opened_order(const Scanner& scanner,
                                        const std::vector<std::string>& roots) {
    std::vector<std::string> order;
    g_opened = &order;
    scanner.scan(roots);
    g_opened = nullptr;
    for (auto& p : order) p = p.substr(dir.path().size() + 1);
    return order;
  }
  // Relative names written with "/" in the host's form.
  static std::vector<std::string> host(std::vector<std::string> names) {
    for (auto& name : names) name = normalize_lexically(name);
    return names;
  }
  TempDir dir;
};

TEST_F(ScannerTest, TestFileMatchesByBytesAndDigest) {
  struct Case {
    std::string content;
    std::vector<std::string> ids;
  } cases[] = {
      {test_string(), {"builtin:eicar-test-file", "builtin:eicar-test-file-sha256"}},
      {test_string() + "\n", {"builtin:eicar-test-file"}},
      {std::string(4096 - 30, 'x') + test_string() + "tail", {"builtin:eicar-test-file"}},
      {std::string(9000, 'x') + test_string() + std::string(5000, 'y') + test_string(),
       {"builtin:eicar-test-file"}},
      {test_string().substr(0, 67), {}},
  };
  const Scanner scanner(builtin_rules(), sized(DEFAULT_MAX_FILE_BYTES, 4096));
  for (const auto& c : cases) {
    file("f", c.content);
    const ScanResult r = scanner.scan({path("f")});
    EXPECT_EQ(r.stats.files_hashed, 1u);
    EXPECT_EQ(r.stats.bytes_hashed, c.content.size());
    EXPECT_TRUE(r.issues.empty());
    if (c.ids.empty()) {
      EXPECT_TRUE(r.findings.empty());
      continue;
    }
    ASSERT_EQ(r.findings.size(), 1u);
    const FileFinding& f = r.findings[0];
    EXPECT_EQ(match_ids(f), c.ids) << c.content.size();
    EXPECT_EQ(f.path, path("f"));
    EXPECT_EQ(f.sha256, sha256_hex(c.content));
    EXPECT_EQ(f.size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(f.severity, Severity::High);
    EXPECT_EQ(f.modified_at, format_utc_ns(platform::lstat(path("f")).mtime_ns));
    EXPECT_EQ(r.stats.findings, 1u);
  }
}

TEST_F(ScannerTest, LongestLiteralAtSmallestChunkAndMatchOrderAndSeverity) {
  std::string big(4096, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  std::vector<Rule> rules = builtin_rules();
  rules.push_back(literal_rule("feed:z-big", big, Severity::Critical));
  rules.push_back(literal_rule("feed:a-small", "needle", Severity::Low));
  rules.push_back(digest_rule("feed:m-digest", sha256_hex(std::string(3000, 'q') + big)));
  const Scanner scanner(rules, sized(DEFAULT_MAX_FILE_BYTES, 4096));
  // Rules are kept in rule_id order.
  ASSERT_EQ(scanner.rules().size(), 5u);
  EXPECT_EQ(scanner.rules()[0].rule_id, "builtin:eicar-test-file");
  EXPECT_EQ(scanner.rules()[2].rule_id, "feed:a-small");

  file("f", std::string(3000, 'q') + big);
  ScanResult r = scanner.scan({path("f")});
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(match_ids(r.findings[0]), (std::vector<std::string>{"feed:m-digest", "feed:z-big"}));
  EXPECT_EQ(r.findings[0].severity, Severity::Critical);

  file("f", std::string(3000, 'q') + big.substr(0, 4095) + "needle");
  r = scanner.scan({path("f")});
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(match_ids(r.findings[0]), (std::vector<std::string>{"feed:a-small"}));
  EXPECT_EQ(r.findings[0].severity, Severity::Low);
}

TEST_F(ScannerTest, LargeFileDigestAndLiteralAcrossMegabyteChunks) {
  // Chunks this large are hashed while the search runs; the digest must still be that of the
  // bytes in order, and a literal across a chunk boundary still found.
  std::string data(3 * 1048576 + 100, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 2654435761u) >> 13);
  data.replace(2 * 1048576 - 20, test_string().size(), test_string());
  file("big", data);
  const ScanResult r = Scanner(builtin_rules(), hooked()).scan({path("big")});
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].sha256, sha256_hex(data));
  EXPECT_EQ(match_ids(r.findings[0]), std::vector<std::string>{"builtin:eicar-test-file"});
  EXPECT_EQ(r.stats.bytes_hashed, data.size());
}

TEST_F(ScannerTest, SizeBoundAndEmptyFile) {
  const Scanner scanner({digest_rule("d:empty", EMPTY_SHA256), literal_rule("l:x", "x")},
                        sized(5000, 4096));
  file("exact", std::string(5000, 'a'));
  file("over", std::string(5001, 'a'));
  file("empty", "");
  ScanResult r = scanner.scan({path("exact"), path("over"), path("empty")});
  EXPECT_TRUE(r.issues.empty());
  EXPECT_EQ(r.stats.files_hashed, 2u);
  EXPECT_EQ(r.stats.bytes_hashed, 5000u);
  EXPECT_EQ(r.stats.skipped_too_large, 1u);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].path, path("empty"));
  EXPECT_EQ(r.findings[0].sha256, EMPTY_SHA256);
  EXPECT_EQ(r.findings[0].size, 0);
  EXPECT_EQ(match_ids(r.findings[0]), std::vector<std::string>{"d:empty"});
}

TEST_F(ScannerTest, RootsThatAreNotDirectoriesOrFiles) {
  const Scanner scanner(builtin_rules(), hooked());
  mkdir("d");
  if (testing::symlinks_supported()) testing::make_symlink(path("d"), path("link"));
  if (testing::fifos_supported()) testing::make_fifo(path("fifo"));
  struct Case {
    std::string root;
    uint64_t symlinks, special, issues;
  } cases[] = {{"missing", 0, 0, 1}, {"link", 1, 0, 0}, {"fifo", 0, 1, 0}};
  for (const auto& c : cases) {
    if (c.root != "missing" && !platform::lexists(path(c.root))) continue;  // not on this system
    const ScanResult r = scanner.scan({path(c.root)});
    ScanStats expected;
    expected.roots_requested = 1;
    expected.skipped_symlinks = c.symlinks;
    expected.skipped_special = c.special;
    expected.errors = c.issues;
    EXPECT_EQ(r.stats, expected) << c.root;
    ASSERT_EQ(r.issues.size(), c.issues);
    if (c.issues) {
      EXPECT_EQ(r.issues[0].code, "root_unreadable");
      EXPECT_EQ(r.issues[0].path, path("missing"));
      EXPECT_EQ(r.issues[0].message, testing::missing_path_message(path("missing")));
    }
    EXPECT_EQ(r.roots, std::vector<std::string>{path(c.root)});
  }
}

TEST_F(ScannerTest, RootNamedAsALinkIsFollowedOnceWhenAsked) {
  if (!testing::symlinks_supported()) GTEST_SKIP() << "no symbolic links here";
  mkdir("target/sub");
  file("target/sub/a", test_string());
  file("target/b", test_string());
  file("elsewhere", test_string());
  testing::make_symlink(path("elsewhere"), path("target/inner-link"));  // below: never followed
  testing::make_symlink(path("target"), path("dir-link"));
  testing::make_symlink(path("dir-link"), path("link-to-link"));
  testing::make_symlink(path("target/b"), path("file-link"));
  testing::make_symlink(path("nowhere"), path("dangling"));
  const bool fifos = testing::fifos_supported();
  if (fifos) {
    testing::make_fifo(path("fifo"));
    testing::make_symlink(path("fifo"), path("fifo-link"));
  }
  ScannerConfig following = hooked();
  following.follow_root_links = true;
  const Scanner scanner(builtin_rules(), following);
  struct Case {
    const char* root;
    std::vector<std::string> findings;  // relative to the test directory
    uint64_t skipped_symlinks, skipped_special;
    const char* issue;
  } cases[] = {
      {"dir-link", {"dir-link/b", "dir-link/sub/a"}, 1, 0, nullptr},
      {"link-to-link", {"link-to-link/b", "link-to-link/sub/a"}, 1, 0, nullptr},
      {"file-link", {"file-link"}, 0, 0, nullptr},
      {"dangling", {}, 0, 0, "root_unreadable"},
      {"fifo-link", {}, 0, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    if (!platform::lexists(path(c.root))) continue;
    const ScanResult r = scanner.scan({path(c.root)});
    std::vector<std::string> found;
    for (const FileFinding& f : r.findings) found.push_back(f.path);
    std::vector<std::string> expected;
    for (const std::string& name : host(c.findings)) expected.push_back(path(name));
    // The findings keep the spelling the user gave.
    EXPECT_EQ(found, expected);
    EXPECT_EQ(r.stats.skipped_symlinks, c.skipped_symlinks);
    EXPECT_EQ(r.stats.skipped_special, c.skipped_special);
    ASSERT_EQ(r.issues.size(), c.issue ? 1u : 0u);
    if (c.issue) {
      EXPECT_EQ(r.issues[0].code, c.issue);
    }
    EXPECT_EQ(r.roots, std::vector<std::string>{path(c.root)});
  }
  // Without the option a root link is counted and not followed.
  const ScanResult plain = Scanner(builtin_rules(), hooked()).scan({path("dir-link")});
  EXPECT_EQ(plain.stats.skipped_symlinks, 1u);
  EXPECT_EQ(plain.stats.files_hashed, 0u);
}

TEST_F(ScannerTest, RootsThatWereNotReadAreNamedWithWhy) {
  mkdir("dir");
  mkdir("state");
  file("big", std::string(5000, 'x'));
  file("dir/big-inside", std::string(5000, 'x'));  // counted, but not a named path
  file("small", "x");
  const bool fifos = testing::fifos_supported();
  if (fifos) testing::make_fifo(path("fifo"));
  std::vector<UninspectedRoot> expected{{path("big"), "a file above the size limit"}};
  if (fifos) expected.push_back({path("fifo"), "a FIFO"});
  expected.push_back({path("state"), "in the state directory, which is never scanned"});
  // The same list whether the files are inspected on the calling thread or on workers.
  for (const unsigned threads : {1u, 4u}) {
    ScannerConfig config;
    config.max_file_bytes = 4096;
    config.excluded_paths = {path("state")};
    config.worker_threads = threads;
    std::vector<UninspectedRoot> uninspected;
    const ScanResult r = Scanner(builtin_rules(), config)
                             .scan({path("state"), path("small"), path("fifo"), path("dir"),
                                    path("big"), path("missing")},
                                   {&uninspected});
    EXPECT_EQ(r.stats.skipped_too_large, 2u);
    ASSERT_EQ(uninspected.size(), expected.size()) << threads;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(uninspected[i].path, expected[i].path);
      EXPECT_EQ(uninspected[i].reason, expected[i].reason);
    }
  }
}

TEST_F(ScannerTest, TreeEntriesOfEveryKind) {
  mkdir("root/sub");
  file("root/sub/a", test_string());
  const bool fifos = testing::fifos_supported();
  const bool links = testing::symlinks_supported();
  if (fifos) testing::make_fifo(path("root/pipe"));  // never opened, so never waits
  if (links) {
    testing::make_symlink(path("root/sub"), path("root/dirlink"));
    testing::make_symlink(path("root/sub/a"), path("root/filelink"));
    testing::make_symlink("nowhere", path("root/dangling"));
  }
  const ScanResult r = Scanner(builtin_rules(), hooked()).scan({path("root")});
  EXPECT_EQ(r.stats.skipped_special, fifos ? 1u : 0u);
  EXPECT_EQ(r.stats.skipped_symlinks, links ? 3u : 0u);
  EXPECT_EQ(r.stats.files_hashed, 1u);
  EXPECT_EQ(r.findings.size(), 1u);
  EXPECT_TRUE(r.issues.empty());
}

TEST_F(ScannerTest, WalkIsDepthFirstPreOrderInFoldedNameOrder) {
  // "B" and "b" fold alike and then go by code point; a file system that folds case keeps
  // only one of them.
  const bool both = testing::case_sensitive_file_names();
  std::vector<std::string> names{"root/b",      "root/a",    "root/c",   "root/d1/x",
                                 "root/d1/z/y", "root/D0/w", "root/d1/Y"};
  if (both) names.push_back("root/B");
  for (const std::string& name : names) {
    platform::make_directories(pellor_tessel::parent_path(path(name)));
    file(name, "data");
  }
  std::vector<std::string> expected{"root/a",    "root/b",    "root/c",     "root/D0/w",
                                    "root/d1/x", "root/d1/Y", "root/d1/z/y"};
  if (both) expected.insert(expected.begin() + 1, "root/B");
  const Scanner scanner(builtin_rules(), hooked());
  EXPECT_EQ(opened_order(scanner, {path("root")}), host(expected));
}

TEST(EntryNameOrder, FoldsCaseFullyAndOrdersUndecodableBytesAsEscapes) {
  std::vector<std::string> names{"st", "\xC3\x9F" /* sharp s */,
                                 "ss", "SS",
                                 "fj", "\xEF\xAC\x81" /* fi ligature */,
                                 "fh", "b",
                                 "B",  "a"};
  sort_entry_names(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "b", "fh", "\xEF\xAC\x81", "fj", "SS", "ss",
                                             "\xC3\x9F", "st"}));
  // A byte that is not UTF-8 sorts as U+DC00 + byte: after U+00E9 but before U+E000, where
  // byte order would put it last.
  std::vector<std::string> raw{"\xFF", "\xEE\x80\x80", "\xC3\xA9", "a", "\xC3", "\xC3\xA9\xFF"};
  sort_entry_names(raw);
  EXPECT_EQ(raw, (std::vector<std::string>{"a", "\xC3\xA9", "\xC3\xA9\xFF", "\xC3", "\xFF",
                                           "\xEE\x80\x80"}));
  EXPECT_LT(compare_code_points("\xFF", "\xEE\x80\x80"), 0);
  EXPECT_LT(compare_code_points("x\xC3\xA9", "x\xC3"), 0);
  EXPECT_EQ(compare_code_points("x\xC3", "x\xC3"), 0);
  EXPECT_EQ(cut_characters("\xC3\xA9\xC3\xA9\xFF\xC3\xA9", 3), "\xC3\xA9\xC3\xA9\xFF");
}

TEST(EntryNameOrder, ComparesLikeTheDecodedCodePoints) {
  // Random names over bytes that begin, continue, truncate and spoil UTF-8 sequences, sharing
  // prefixes so that differences fall inside sequences: the comparison must order them as
  // their decoded forms (undecodable bytes as U+DC00 + byte) are ordered.
  const unsigned char bytes[] = {'a',  'z',  0x80, 0xA9, 0xBF, 0xC3, 0xE2, 0x82,
                                 0xAC, 0xED, 0xA0, 0xF0, 0x9F, 0x98, 0xF4, 0xFF};
  std::mt19937 rng(3);
  auto name = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(bytes[rng() % sizeof bytes]);
    return s;
  };
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  for (int round = 0; round < 20000; ++round) {
    const std::string prefix = name(rng() % 4);
    const std::string a = prefix + name(rng() % 5), b = prefix + name(rng() % 5);
    const int expected = sign(decode_code_points(a).compare(decode_code_points(b)));
    ASSERT_EQ(sign(compare_code_points(a, b)), expected)
        << ::testing::PrintToString(a) << " " << ::testing::PrintToString(b);
  }
}

TEST_F(ScannerTest, UndecodableNamesGiveOrderedFindingsAndValidJson) {
  // Windows names are UTF-16: a byte that is no UTF-8 cannot name a file there.
  if (host_path_style() == PathStyle::Windows) GTEST_SKIP() << "file names are always text here";
  mkdir("root");
  for (const char* name : {"\xFF", "\xEE\x80\x80", "a"})
    file(std::string("root/") + name, test_string());
  const ScanResult r = Scanner(builtin_rules(), hooked()).scan({path("root")});
  ASSERT_EQ(r.findings.size(), 3u);
  EXPECT_EQ(r.findings[0].path, path("root/a"));
  EXPECT_EQ(r.findings[1].path, path("root/\xFF"));
  EXPECT_EQ(r.findings[2].path, path("root/\xEE\x80\x80"));
  const std::string text = json::readable_json(r.to_json());
  EXPECT_TRUE(json::is_valid_utf8(text));
  const json::Value back = json::strict_json_loads(text);
  EXPECT_EQ(back.find("findings")->as_array()[1].find("path")->as_string(), path("root/\xFF"));
}

TEST_F(ScannerTest, OverlappingRootsInspectEachFileOnce) {
  mkdir("root/sub");
  file("root/sub/x", test_string());
  file("root/y", test_string());
  const Scanner scanner(builtin_rules(), hooked());
  const std::string relative = path("root/sub/../sub");
  ScanResult r = scanner.scan({path("root/sub"), path("root"), relative, path("root")});
  EXPECT_EQ(r.stats.roots_requested, 4u);
  EXPECT_EQ(r.stats.files_hashed, 2u);
  EXPECT_EQ(r.roots, (std::vector<std::string>{path("root/sub"), path("root"), path("root/sub"),
                                               path("root")}));
  ASSERT_EQ(r.findings.size(), 2u);
  EXPECT_EQ(r.findings[0].path, path("root/sub/x"));
  EXPECT_EQ(r.findings[1].path, path("root/y"));
  // The same scanner scans again with fresh state.
  const ScanResult again = scanner.scan({path("root")});
  EXPECT_EQ(again.stats.files_hashed, 2u);
  EXPECT_EQ(again.findings, r.findings);
}

TEST_F(ScannerTest, ExcludedPathsAreCountedNotWalked) {
  mkdir("root/state/inner");
  mkdir("root/statex");
  file("root/state/inner/f", test_string());
  file("root/state/g", test_string());
  file("root/statex/h", test_string());
  const Scanner scanner(builtin_rules(), excluding(path("root/state")));
  ScanResult r = scanner.scan({path("root")});
  EXPECT_EQ(r.stats.skipped_excluded, 1u);
  EXPECT_EQ(r.stats.files_hashed, 1u);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].path, path("root/statex/h"));
  for (const char* root : {"root/state", "root/state/inner", "root/state/g"}) {
    r = scanner.scan({path(root)});
    EXPECT_EQ(r.stats.skipped_excluded, 1u) << root;
    EXPECT_EQ(r.stats.files_hashed, 0u) << root;
  }
}

TEST_F(ScannerTest, MountPointsOfOtherDevicesAreNotEnteredUnlessAllowed) {
  // Needs a directory holding a mount point; /dev with its /dev/shm is the usual one.
  const auto dev = platform::try_lstat("/dev");
  const auto shm = platform::try_lstat("/dev/shm");
  if (!dev || !shm || !shm->is_directory() || dev->device == shm->device)
    GTEST_SKIP() << "no mount point below /dev";
  ScannerConfig crossing = hooked();
  crossing.cross_filesystems = true;
  std::vector<std::string> opened;
  g_opened = &opened;
  const ScanResult staying = Scanner(builtin_rules(), hooked()).scan({"/dev"});
  g_opened = nullptr;
  EXPECT_GE(staying.stats.skipped_filesystems, 1u);
  for (const auto& p : opened) EXPECT_NE(p.rfind("/dev/shm/", 0), 0u) << p;
  const ScanResult crossed = Scanner(builtin_rules(), crossing).scan({"/dev"});
  EXPECT_EQ(crossed.stats.skipped_filesystems, 0u);
}

TEST_F(ScannerTest, HardLinksAreReportedSeparately) {
  mkdir("root");
  file("root/one", test_string());
  platform::link_path(path("root/one"), path("root/two"));
  const ScanResult r = Scanner(builtin_rules(), hooked()).scan({path("root")});
  ASSERT_EQ(r.findings.size(), 2u);
  EXPECT_EQ(r.findings[0].path, path("root/one"));
  EXPECT_EQ(r.findings[1].path, path("root/two"));
}

TEST_F(ScannerTest, FileSwappedBetweenListingAndOpening) {
  struct Case {
    const char* name;
    void (*swap)(const std::string&);
    const char* code;
  } cases[] = {
      {"other file",
       [](const std::string& p) {
         write_file(p + ".new", "different content");
         platform::rename_path(p + ".new", p);
       },
       "file_changed_before_scan"},
      {"fifo",
       [](const std::string& p) {
         platform::unlink_path(p);
         testing::make_fifo(p);
       },
       "file_changed_before_scan"},
      {"link",
       [](const std::string& p) {
         platform::unlink_path(p);
         testing::make_symlink("/dev/null", p);
       },
       "file_open_failed"},
      {"gone", [](const std::string& p) { platform::unlink_path(p); }, "file_open_failed"},
  };
  const Scanner scanner(builtin_rules(), hooked());
  for (const auto& c : cases) {
    if ((c.name == std::string("fifo") && !testing::fifos_supported()) ||
        (c.name == std::string("link") && !testing::symlinks_supported()))
      continue;
    platform::remove_tree(path("root"));
    mkdir("root");
    file("root/f", test_string());
    g_before_open_action = c.swap;
    const ScanResult r = scanner.scan({path("root")});
    g_before_open_action = nullptr;
    ASSERT_EQ(r.issues.size(), 1u) << c.name;
    EXPECT_EQ(r.issues[0].code, c.code) << c.name;
    EXPECT_EQ(r.issues[0].path, path("root/f"));
    if (std::string(c.code) == "file_changed_before_scan") {
      EXPECT_EQ(r.issues[0].message, "file identity changed");
    }
    EXPECT_EQ(r.stats.files_hashed, 0u);
    EXPECT_EQ(r.stats.errors, 1u);
    EXPECT_TRUE(r.findings.empty());
  }
}

// A file grows while it is read: once, or after every chunk like a busy log. Only the bytes it
// had at open are read; growth is a change, or a skip when it takes the count past the bound.
int64_t g_chunks_read = 0;
bool g_grow_every_chunk = false;

TEST_F(ScannerTest, FileGrowingWhileRead) {
  g_after_chunk = [](const std::string& p, int64_t count) {
    ++g_chunks_read;
    if (count == 4096 || g_grow_every_chunk) {
      FILE* f = std::fopen(p.c_str(), "ab");
      std::fputs(std::string(8192, 'g').c_str(), f);
      std::fclose(f);
    }
  };
  struct Case {
    bool every_chunk;
    int64_t max_bytes;
    uint64_t too_large;
    std::size_t issues;
  } cases[] = {
      {false, 1 << 20, 0, 1}, {false, 10000, 1, 0}, {true, 1 << 20, 0, 1}, {true, 10000, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.every_chunk << " " << c.max_bytes);
    file("f", test_string() + std::string(8192, 'x'));  // three chunks at open
    g_grow_every_chunk = c.every_chunk;
    g_chunks_read = 0;
    const Scanner scanner(builtin_rules(), sized(c.max_bytes, 4096));
    std::vector<UninspectedRoot> uninspected;
    const ScanResult r = scanner.scan({path("f")}, {&uninspected});
    EXPECT_EQ(g_chunks_read, 3);
    EXPECT_EQ(r.stats.skipped_too_large, c.too_large);
    // Grown past the bound while read: the file named is said to be above it.
    EXPECT_EQ(uninspected.size(), c.too_large);
    EXPECT_EQ(r.stats.files_hashed, 0u);
    EXPECT_EQ(r.stats.bytes_hashed, 0u);
    EXPECT_TRUE(r.findings.empty());
    ASSERT_EQ(r.issues.size(), c.issues);
    if (c.issues) {
      EXPECT_EQ(r.issues[0].code, "file_changed_during_scan");
      EXPECT_EQ(r.issues[0].message, "file changed while hashing");
    }
  }
  g_grow_every_chunk = false;
}

// A writer rewrites a part already read and a part not yet read while the file is read, then
// puts the modification time back (as futimens can): size and modification time hold, only
// the change time moves. The file is read again from the start; a second change is one.
struct Rewrite {
  int times = 0;  // how many reads see a rewrite after their first chunk
  bool restore_mtime = true;
  bool permissions_only = false;
};
Rewrite g_rewrite;
bool g_change_time_stuck = false;

// Waits until the change time differs from before, touching the times again meanwhile (the
// clock behind it may be coarse); false when it never moves here.
bool change_time_moves(const std::string& p, int64_t before, int64_t mtime_ns) {
  for (int i = 0; i < 2000; ++i) {
    if (platform::lstat(p).ctime_ns != before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    platform::set_file_times_ns(p, mtime_ns, mtime_ns);
  }
  return false;
}

void rewrite_after_first_chunk(const std::string& p, int64_t count) {
  if (count != 4096 || g_rewrite.times == 0) return;
  const int round = g_rewrite.times--;
  const platform::FileStatus st = platform::lstat(p);
  if (g_rewrite.permissions_only) {
    platform::chmod_path(p, st.mode ^ 0040);
  } else {
    FILE* f = std::fopen(p.c_str(), "r+b");
    const std::string bytes(100, static_cast<char>('0' + round));
    for (const long at : {0L, 8192L}) {
      std::fseek(f, at, SEEK_SET);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
    }
    std::fclose(f);
  }
  if (!g_rewrite.restore_mtime) return;
  platform::set_file_times_ns(p, st.mtime_ns, st.mtime_ns);
  if (!change_time_moves(p, st.ctime_ns, st.mtime_ns)) g_change_time_stuck = true;
}

TEST_F(ScannerTest, ChangeTimeTellsARewriteWhoseModificationTimeWasPutBack) {
  file("probe", "x");
  if (platform::lstat(path("probe")).ctime_ns == 0) GTEST_SKIP() << "no change times here";
  const std::string original =
      std::string(4096, 'a') + std::string(4096, 'b') + std::string(4096, 'c');
  const auto rewritten = [&](char round) {
    std::string content = original;
    content.replace(0, 100, std::string(100, round));
    content.replace(8192, 100, std::string(100, round));
    return content;
  };
  struct Case {
    const char* name;
    Rewrite rewrite;
    std::string digest_of;  // empty: file_changed_during_scan
  } cases[] = {
      {"rewrite, modification time put back, once", {1, true, false}, rewritten('1')},
      {"rewrite, modification time put back, on both reads", {2, true, false}, ""},
      {"permissions changed once", {1, true, true}, original},
      {"rewrite, modification time kept", {1, false, false}, ""},
  };
  g_after_chunk = rewrite_after_first_chunk;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file("f", original);
    g_rewrite = c.rewrite;
    g_change_time_stuck = false;
    // The digest of the version expected is a rule: its finding shows which bytes were read.
    const std::string expected = c.digest_of.empty() ? original : c.digest_of;
    const Scanner scanner({digest_rule("d:version", sha256_hex(expected))}, sized(1 << 20, 4096));
    const ScanResult r = scanner.scan({path("f")});
    if (g_change_time_stuck) GTEST_SKIP() << "the change time does not move here";
    if (c.digest_of.empty()) {
      ASSERT_EQ(r.issues.size(), 1u);
      EXPECT_EQ(r.issues[0].code, "file_changed_during_scan");
      EXPECT_EQ(r.stats.files_hashed, 0u);
      EXPECT_TRUE(r.findings.empty());
      continue;
    }
    EXPECT_TRUE(r.issues.empty());
    // Counted once, as one read of the file would be.
    EXPECT_EQ(r.stats.files_hashed, 1u);
    EXPECT_EQ(r.stats.bytes_hashed, original.size());
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].sha256, sha256_hex(expected));
  }
  g_rewrite = {};
}

// The verdicts of a watch session. A pass that keeps them opens no file whose evidence is
// unchanged and reports what a read would; a change of content, metadata or identity has the
// file read again.
class VerdictReuseTest : public ScannerTest {
 protected:
  void SetUp() override {
    if (!platform::keeps_change_times(platform::open_directory(dir.path()).get()))
      GTEST_SKIP() << "this file system keeps no change times to stand on";
    mkdir("root/sub");
    file("root/eicar.com", test_string());
    file("root/clean.txt", std::string(test_string().size(), 'c'));
    file("root/sub/lit.bin", "a needle in here");
    rules = builtin_rules();
    rules.push_back(literal_rule("feed:needle", "needle"));
  }
  // Files written a moment ago count as changed recently; this clock makes them old.
  ScannerConfig config(bool old_files = true) {
    ScannerConfig c = hooked();
    if (old_files) c.hooks.wall_clock_ns = [] { return now_ns() + 3600'000'000'000LL; };
    return c;
  }
  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Scans the root with the memory; the files opened, relative to the test directory.
  ScanResult pass(const Scanner& scanner, bool reuse, std::vector<std::string>& opened,
                  bool whole = true) {
    ScanContext context;
    context.verdicts = &memory;
    context.reuse = reuse;
    context.whole_pass = whole;
    opened.clear();
    g_opened = &opened;
    ScanResult r = scanner.scan({path("root")}, context);
    g_opened = nullptr;
    for (auto& p : opened) p = p.substr(dir.path().size() + 1);
    return r;
  }
  static void expect_same_report(const ScanResult& a, const ScanResult& b) {
    EXPECT_EQ(a.findings, b.findings);
    EXPECT_EQ(a.issues.size(), b.issues.size());
    EXPECT_EQ(a.stats, b.stats);
    EXPECT_EQ(a.roots, b.roots);
  }
  std::vector<Rule> rules;
  VerdictMemory memory;
};

TEST_F(VerdictReuseTest, UnchangedFilesKeepTheirVerdictsChangedOnesAreReadAgain) {
  const Scanner scanner(rules, config());
  std::vector<std::string> opened;
  const ScanResult first = pass(scanner, false, opened);
  EXPECT_EQ(opened.size(), 3u);
  ASSERT_EQ(first.findings.size(), 2u);
  EXPECT_EQ(memory.size(), 3u);
  const ScanResult kept = pass(scanner, true, opened);
  EXPECT_TRUE(opened.empty());
  expect_same_report(kept, first);

  struct Change {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> change;
  } changes[] = {
      {"rewritten, modification time put back", "root/eicar.com",
       [](const std::string& p) {
         const platform::FileStatus st = platform::lstat(p);
         write_file(p, std::string(test_string().size(), 'z'));
         platform::set_file_times_ns(p, st.mtime_ns, st.mtime_ns);
         ASSERT_TRUE(change_time_moves(p, st.ctime_ns, st.mtime_ns));
       }},
      {"permissions changed", "root/clean.txt",
       [](const std::string& p) {
         const platform::FileStatus st = platform::lstat(p);
         platform::chmod_path(p, st.mode ^ 0040);
         ASSERT_TRUE(change_time_moves(p, st.ctime_ns, st.mtime_ns));
       }},
      {"modification time changed", "root/clean.txt",
       [](const std::string& p) {
         const platform::FileStatus st = platform::lstat(p);
         platform::set_file_times_ns(p, st.mtime_ns - 1000000000, st.mtime_ns - 1000000000);
       }},
      {"replaced by a copy", "root/sub/lit.bin",
       [](const std::string& p) {
         const platform::FileStatus st = platform::lstat(p);
         write_file(p + ".new", "a needle in here");
         platform::set_file_times_ns(p + ".new", st.mtime_ns, st.mtime_ns);
         platform::rename_path(p + ".new", p);
       }},
      {"grown", "root/sub/lit.bin", [](const std::string& p) { write_file(p, "a needle, more"); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.change(path(c.file));
    const ScanResult again = pass(scanner, true, opened);
    EXPECT_EQ(opened, host({c.file}));
    expect_same_report(again, Scanner(rules, config()).scan({path("root")}));
  }
  // A pass that reads every file records them all afresh, and finds what the others kept.
  const ScanResult full = pass(scanner, false, opened);
  EXPECT_EQ(opened.size(), 3u);
  expect_same_report(pass(scanner, true, opened), full);
  EXPECT_TRUE(opened.empty());
}

TEST_F(VerdictReuseTest, RecentChangesOtherRulesAndVanishedFilesLeaveNoVerdict) {
  std::vector<std::string> opened;
  // Written a moment ago: a change in the same tick of a coarse clock could follow unseen.
  const Scanner real_clock(rules, config(false));
  pass(real_clock, false, opened);
  EXPECT_EQ(memory.size(), 0u);
  pass(real_clock, true, opened);
  EXPECT_EQ(opened.size(), 3u);

  const Scanner scanner(rules, config());
  pass(scanner, false, opened);
  EXPECT_EQ(memory.size(), 3u);
  // Another rule set: nothing recorded under the first is taken.
  std::vector<Rule> other = builtin_rules();
  other.push_back(literal_rule("feed:here", "here"));
  const ScanResult with_other = pass(Scanner(other, config()), true, opened);
  EXPECT_EQ(opened.size(), 3u);
  EXPECT_EQ(with_other.findings.size(), 2u);

  // The scan of a changed path records without dropping the rest; a whole pass drops what it
  // did not meet.
  pass(scanner, false, opened);
  platform::unlink_path(path("root/sub/lit.bin"));
  ScanContext changed;
  changed.verdicts = &memory;
  scanner.scan({path("root/clean.txt")}, changed);
  EXPECT_EQ(memory.size(), 3u);
  pass(scanner, true, opened);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(memory.size(), 2u);
}

TEST(ScannerConfiguration, RefusalsInOrder) {
  const auto error_of = [](std::vector<Rule> rules, ScannerConfig config) -> std::string {
    try {
      Scanner scanner(std::move(rules), config);
    } catch (const ScanConfigurationError& e) {
      return e.what();
    }
    return "(accepted)";
  };
  Rule no_digest = digest_rule("b:digest", "");
  no_digest.digest.reset();
  Rule empty_digest = digest_rule("a:digest", "");
  Rule no_literal = literal_rule("a:literal", "");
  no_literal.literal.reset();
  Rule empty_literal = literal_rule("0:literal", "");
  const Rule ok = literal_rule("ok", "x");
  struct Case {
    std::vector<Rule> rules;
    int64_t max_bytes, chunk_bytes;
    std::string message;
  } cases[] = {
      {{ok, ok}, 0, 4095, "max_file_bytes must be between 1 and 16 GiB"},
      {{ok}, 17179869185, 4096, "max_file_bytes must be between 1 and 16 GiB"},
      {{ok, ok}, 17179869184, 4095, "chunk_bytes must be between 4096 and 16 MiB"},
      {{ok}, 1, 16777217, "chunk_bytes must be between 4096 and 16 MiB"},
      {{no_digest, ok, ok}, 1, 16777216, "rule IDs must be unique"},
      {{empty_literal, no_digest, empty_digest}, 1, 4096, "SHA-256 rule has no digest: a:digest"},
      {{no_literal, empty_literal, ok}, 1, 4096, "literal rule has no pattern: 0:literal"},
      {{no_literal}, 1, 4096, "literal rule has no pattern: a:literal"},
      {{ok}, 1, 4096, "(accepted)"},
      {{}, 17179869184, 16777216, "(accepted)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.rules, sized(c.max_bytes, c.chunk_bytes)), c.message);

  const Scanner scanner({});
  try {
    scanner.scan({});
    FAIL() << "an empty list of roots was accepted";
  } catch (const ScanConfigurationError& e) {
    EXPECT_STREQ(e.what(), "at least one scan path is required");
  }
}

TEST_F(ScannerTest, IssuesAndFindingsAreSortedByPathThenCode) {
  mkdir("b");
  file("b/f", test_string());
  file("a", test_string());
  const ScanResult r = Scanner(builtin_rules(), hooked())
                           .scan({path("z-missing"), path("b"), path("m-missing"), path("a")});
  ASSERT_EQ(r.issues.size(), 2u);
  EXPECT_EQ(r.issues[0].path, path("m-missing"));
  EXPECT_EQ(r.issues[1].path, path("z-missing"));
  ASSERT_EQ(r.findings.size(), 2u);
  EXPECT_EQ(r.findings[0].path, path("a"));
  EXPECT_EQ(r.findings[1].path, path("b/f"));
  EXPECT_EQ(r.stats.errors, 2u);
  EXPECT_EQ(r.stats.findings, 2u);
}

// Builds a chain of nested directories without ever naming a long path: the chain is
// wrapped in a fresh parent one level at a time, and unwrapped the same way.
void wrap_chain(const std::string& top, const std::string& name, int levels) {
  const std::string spare = top + ".spare";
  for (int i = 0; i < levels; ++i) {
    platform::make_directory(spare, 0700);
    platform::rename_path(top, join_path(spare, name));
    platform::rename_path(spare, top);
  }
}
// Wraps top until path-based calls no longer reach its deepest directory, then a little more.
void wrap_past_the_path_limit(const std::string& top, const std::string& name) {
  for (std::string bottom = top; platform::try_lstat(bottom); bottom = join_path(bottom, name))
    wrap_chain(top, name, 1);
  wrap_chain(top, name, 10);
}
void unwrap_chain(const std::string& top, const std::string& name) {
  const std::string spare = top + ".spare";
  while (platform::lexists(join_path(top, name))) {
    platform::rename_path(join_path(top, name), spare);
    platform::remove_tree(top);  // empty by now
    platform::rename_path(spare, top);
  }
}

TEST_F(ScannerTest, VeryDeepTreeEndsWithAnIssueNotACrash) {
  // Names with a line break and a two-byte character: the issue message must come out on
  // one line, cut at 500 characters without splitting a character. Windows allows no line
  // break in a name, and long names reach its path limit sooner.
  const bool windows = host_path_style() == PathStyle::Windows;
  const std::string name = windows ? "\xC3\xA9" + std::string(200, 'd') : "\xC3\xA9\n";
  // Renaming directories is slow on a journaling file system; memory serves when present.
  const bool shm = platform::lexists("/dev/shm") && platform::stat("/dev/shm").is_directory();
  std::unique_ptr<TempDir> shm_dir;
  if (shm) {
    const std::optional<std::string> saved = platform::get_env("TMPDIR");
    testing::set_env("TMPDIR", "/dev/shm");
    shm_dir = std::make_unique<TempDir>();
    testing::set_env("TMPDIR", saved);
  }
  const std::string root = join_path(shm ? shm_dir->path() : dir.path(), "root");
  const std::string top = join_path(root, "top");
  platform::make_directories(top);
  write_file(join_path(root, "shallow"), test_string());
  // Path-based status calls end at the system's path length limit (about 1,400 levels of
  // these names; 160 on Windows), so any deeper chain exercises the same: an issue, no
  // recursion, no crash. Renaming is slow on Windows: there the chain ends past the limit.
  if (windows)
    wrap_past_the_path_limit(top, name);
  else
    wrap_chain(top, name, 20000);
  const ScanResult r = Scanner(builtin_rules(), hooked()).scan({root});
  unwrap_chain(top, name);
  ASSERT_EQ(r.findings.size(), 1u);
  ASSERT_EQ(r.issues.size(), 1u);
  const ScanIssue& issue = r.issues[0];
  // Where opening a directory through its parent is bounded by the path too (Wine), the
  // listing fails before the status of an entry does.
  if (!windows || issue.code != "directory_unreadable") {
    EXPECT_EQ(issue.code, "entry_unreadable");
  }
  EXPECT_EQ(issue.message.find_first_of("\r\n"), std::string::npos);
  EXPECT_TRUE(json::is_valid_utf8(issue.message));
  EXPECT_EQ(decode_code_points(issue.message).size(), 500u);
  EXPECT_EQ(issue.message.rfind(top + path_separator(), 0), 0u) << issue.message;
}

}  // namespace
}  // namespace pellor_tessel::scan

namespace pellor_tessel::scan {
namespace {

TEST_F(ScannerTest, ExclusionPatternsSkipEntriesAndWholeDirectories) {
  mkdir("root/build/deep");
  mkdir("root/src/build");
  file("root/keep.txt", test_string());
  file("root/skip.log", test_string());
  file("root/build/a.txt", test_string());
  file("root/build/deep/b.txt", "b");
  file("root/src/build/c.txt", "c");
  file("root/src/d.log", "d");

  ScannerConfig config = hooked();
  config.exclusions = ExclusionSet::compile({"*.log", "build/"});
  const Scanner scanner(builtin_rules(), config);
  // Anchored at the root: src/d.log and src/build are not matched by these patterns; the
  // excluded directory is not entered at all.
  EXPECT_EQ(opened_order(scanner, {path("root")}),
            host({"root/keep.txt", "root/src/d.log", "root/src/build/c.txt"}));
  const ScanResult r = scanner.scan({path("root")});
  EXPECT_EQ(r.stats.skipped_by_pattern, 2u);
  EXPECT_EQ(r.stats.skipped_excluded, 0u);
  EXPECT_EQ(r.stats.files_hashed, 3u);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].path, path("root/keep.txt"));
  EXPECT_EQ(r.to_json().find("stats")->find("skipped_by_pattern")->as_int(), 2);

  // Without patterns the statistics keep their form.
  const ScanResult plain = Scanner(builtin_rules(), hooked()).scan({path("root")});
  EXPECT_FALSE(plain.stats.skipped_by_pattern.has_value());
  EXPECT_EQ(plain.to_json().find("stats")->find("skipped_by_pattern"), nullptr);
  EXPECT_EQ(plain.stats.files_hashed, 6u);
}

TEST_F(ScannerTest, PatternBasesAnchorThePatternsOfScansBelowThem) {
  // The watch scans parts of its root; its patterns stay anchored at the root.
  mkdir("root/src/build");
  mkdir("root/build/deep");
  file("root/src/a.log", "a");
  file("root/src/build/c.txt", "c");
  file("root/build/deep/b.txt", "b");
  file("root/top.log", "t");

  ScannerConfig config = hooked();
  config.exclusions = ExclusionSet::compile({"*.log", "build/"});
  config.pattern_bases = {path("root")};
  const Scanner scanner(builtin_rules(), config);
  EXPECT_EQ(opened_order(scanner, {path("root/src")}),
            host({"root/src/a.log", "root/src/build/c.txt"}));
  // A root the patterns exclude, or one inside an excluded directory, is not read.
  EXPECT_TRUE(opened_order(scanner, {path("root/top.log"), path("root/build/deep"),
                                     path("root/build/deep/b.txt")})
                  .empty());
  EXPECT_EQ(scanner.scan({path("root/top.log"), path("root/build/deep")}).stats.skipped_by_pattern,
            2u);
}

TEST_F(ScannerTest, ProgressCountsWhatTheReportCounts) {
  mkdir("root/d");
  file("root/a", test_string());
  file("root/d/b", std::string(10000, 'b'));
  file("root/d/c", test_string() + "c");
  ScanProgress progress;
  ScannerConfig config = sized(DEFAULT_MAX_FILE_BYTES, 4096);
  config.progress = &progress;
  const ScanResult r = Scanner(builtin_rules(), config).scan({path("root")});
  EXPECT_EQ(progress.files_hashed.load(), r.stats.files_hashed);
  EXPECT_EQ(progress.bytes_hashed.load(), r.stats.bytes_hashed);
  EXPECT_EQ(progress.matches.load(), 2u);
  // The file shown is the one started last, not one from before the display last looked.
  EXPECT_EQ(progress.current_path(), path("root/d/c"));
}

TEST_F(ScannerTest, FilesOfGeneratedFileSystemsAreCountedNotRead) {
  // Reading such files can consume data (the kernel log) or trigger actions; they hold no
  // stored content, so they count like devices.
  // Wine shows Linux's /proc under Z:\ to Windows programs, as stored files.
  if (!platform::lexists("/proc/self/status") || host_path_style() == PathStyle::Windows)
    GTEST_SKIP() << "no /proc";
  const ScanResult file_root = Scanner(builtin_rules(), hooked()).scan({"/proc/self/status"});
  EXPECT_EQ(file_root.stats.files_hashed, 0u);
  EXPECT_EQ(file_root.stats.skipped_special, 1u);
  EXPECT_TRUE(file_root.issues.empty());
  std::vector<std::string> opened;
  g_opened = &opened;
  const ScanResult tree = Scanner(builtin_rules(), hooked()).scan({"/proc/sys/kernel"});
  g_opened = nullptr;
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(tree.stats.files_hashed, 0u);
  EXPECT_GT(tree.stats.skipped_special, 10u);
}

TEST(ScannerInterrupt, AReadWaitingForDataEndsOnInterrupt) {
  // A read that waits (a pipe here; a kernel interface or a stalled network file in real
  // runs) must give way to Ctrl-C instead of holding the scan.
  if (!testing::interrupts_by_signal()) GTEST_SKIP() << testing::NO_SIGNALS;
  platform::UniqueFd read_end, write_end;
  testing::make_pipe(read_end, write_end);
  platform::install_interrupt_handlers();
  std::atomic<bool> interrupted{false};
  std::thread reader([&] {
    char buffer[16];
    try {
      platform::read_some(read_end.get(), buffer, sizeof buffer, "pipe");
    } catch (const Interrupted&) {
      interrupted = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  testing::raise_interrupt();
  // The signal may land on this thread; the reader is woken on purpose, repeatedly, as the
  // scanner does, until it has left the read.
  for (int i = 0; i < 200 && !interrupted; ++i) {
    platform::wake_thread(reader.native_handle());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!interrupted) platform::write_all(write_end.get(), "x", 1, "pipe");  // let the test end
  reader.join();
  platform::clear_interrupt();
  EXPECT_TRUE(interrupted);
}

}  // namespace
}  // namespace pellor_tessel::scan
