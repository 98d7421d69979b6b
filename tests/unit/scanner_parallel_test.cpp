// The scanner's report must not depend on how many threads inspect files: same findings, issues
// and counters, in the same order, for one worker and for several.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/scanner.hpp"
#include "pellor_tessel/scan/verdicts.hpp"
#include "test_support.hpp"

namespace pellor_tessel::scan {
namespace {

using pellor_tessel::testing::TempDir;
using pellor_tessel::testing::write_file;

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

Rule rule(const std::string& id, RuleKind kind, const std::string& value, Severity severity) {
  Rule r;
  r.rule_id = id;
  r.name = id;
  r.kind = kind;
  r.severity = severity;
  r.description = "d";
  r.source = "test";
  if (kind == RuleKind::Literal)
    r.literal = value;
  else
    r.digest = value;
  return r;
}

// Deterministic filler that never contains the planted literals.
std::string filler(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

const std::string NEEDLE = "~needle-one~";
const std::string OTHER = "|other-needle|";
const std::string HASHED = "content matched by its digest";

// A tree with many files in nested directories, links, a FIFO, oversized files, files with
// findings (some in large files across chunk boundaries), names that differ only in case, an
// empty directory and a root that does not exist.
struct Tree {
  TempDir dir;
  std::vector<std::string> roots;

  Tree() {
    const std::string base = dir / "tree";
    platform::make_directories(base);
    for (int d = 0; d < 6; ++d) {
      std::string sub = base + "/d" + std::to_string(d);
      for (int depth = 0; depth < d % 3 + 1; ++depth) sub += "/n" + std::to_string(depth);
      platform::make_directories(sub);
      for (int f = 0; f < 40; ++f) {
        const unsigned seed = static_cast<unsigned>(d * 100 + f);
        std::string content = filler(static_cast<std::size_t>(f * 37 % 900), seed);
        if (f % 7 == 0) content += NEEDLE;
        if (f % 11 == 3) content = OTHER + content + NEEDLE;
        if (f % 13 == 5) content = HASHED;
        write_file(sub + "/f" + std::to_string(f) + ".txt", content);
      }
      // Large files: read in several chunks, one too large to hash.
      std::string big = filler(700 * 1024, static_cast<unsigned>(d));
      if (d % 2 == 0) big.replace(256 * 1024 - 5, NEEDLE.size(), NEEDLE);
      write_file(sub + "/big.bin", big);
      if (d % 3 == 0) write_file(sub + "/huge.bin", filler(1536 * 1024, 99));
    }
    write_file(base + "/Case.txt", NEEDLE);
    write_file(base + "/case.txt", NEEDLE + OTHER);
    write_file(base + "/CASE.txt", "nothing");
    platform::make_directories(base + "/empty");
    if (testing::symlinks_supported()) {
      testing::make_symlink("d0", base + "/link-dir");
      testing::make_symlink("Case.txt", base + "/link-file");
    }
    if (testing::fifos_supported()) testing::make_fifo(base + "/fifo");
    // Overlapping roots: files under d1 are listed twice but reported once.
    roots = {base, base + "/d1", dir / "missing", base + "/case.txt"};
  }
};

std::vector<Rule> rules() {
  return {rule("t:needle", RuleKind::Literal, NEEDLE, Severity::High),
          rule("t:other", RuleKind::Literal, OTHER, Severity::Low),
          rule("t:digest", RuleKind::Sha256, sha256_hex(HASHED), Severity::Medium)};
}

std::string report(const ScanResult& result) {
  json::Value doc = result.to_json();
  doc.erase("started_at");
  doc.erase("completed_at");
  return json::canonical_json_bytes(doc);
}

// Chunks large enough for the helper-thread hashing; a limit that leaves some files too large.
ScannerConfig config_with(unsigned workers) {
  ScannerConfig config;
  config.max_file_bytes = 1024 * 1024;
  config.chunk_bytes = 256 * 1024;
  config.worker_threads = workers;
  return config;
}

ScanResult scan_with(const Tree& tree, unsigned workers) {
  return Scanner(rules(), config_with(workers)).scan(tree.roots);
}

TEST(ScannerParallel, ReportIsTheSameForAnyNumberOfWorkers) {
  const Tree tree;
  const ScanResult single = scan_with(tree, 1);
  // The tree must exercise what the merge has to keep in order.
  EXPECT_GT(single.findings.size(), 40u);
  EXPECT_GT(single.stats.skipped_too_large, 0u);
  EXPECT_EQ(single.stats.skipped_symlinks > 0, testing::symlinks_supported());
  EXPECT_EQ(single.stats.skipped_special > 0, testing::fifos_supported());
  EXPECT_FALSE(single.issues.empty());
  const std::string expected = report(single);
  for (const unsigned workers : {2u, 3u, 8u, 0u}) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      EXPECT_TRUE(report(scan_with(tree, workers)) == expected);
    }
  }
}

TEST(ScannerParallel, PatternsAndProgressKeepTheReportTheSame) {
  const Tree tree;
  auto scan_patterns = [&](unsigned workers, ScanProgress* progress) {
    ScannerConfig config = config_with(workers);
    config.exclusions = ExclusionSet::compile({"d1/", "**/*7*"});
    config.progress = progress;
    return Scanner(rules(), config).scan(tree.roots);
  };
  const ScanResult single = scan_patterns(1, nullptr);
  EXPECT_GT(*single.stats.skipped_by_pattern, 5u);
  const std::string expected = report(single);
  for (const unsigned workers : {2u, 5u}) {
    ScanProgress progress;
    const ScanResult r = scan_patterns(workers, &progress);
    EXPECT_TRUE(report(r) == expected) << "workers " << workers;
    EXPECT_EQ(progress.files_hashed.load(), r.stats.files_hashed);
    EXPECT_EQ(progress.matches.load(), r.stats.findings);
  }
}

TEST(ScannerParallel, OneScannerServesRepeatedScans) {
  const Tree tree;
  const Scanner scanner(rules(), config_with(4));
  const std::string first = report(scanner.scan(tree.roots));
  EXPECT_TRUE(report(scanner.scan(tree.roots)) == first);
}

TEST(ScannerParallel, KeptVerdictsGiveTheReportOfARead) {
  const Tree tree;
  if (!platform::keeps_change_times(platform::open_directory(tree.dir.path()).get()))
    GTEST_SKIP() << "this file system keeps no change times to stand on";
  ScannerConfig config = config_with(4);
  // The files were written a moment ago; this clock makes them old enough to keep.
  config.hooks.wall_clock_ns = [] { return INT64_MAX / 2; };
  ScanProgress progress;
  config.progress = &progress;
  const Scanner scanner(rules(), config);
  VerdictMemory memory;
  ScanContext context;
  context.verdicts = &memory;
  context.whole_pass = true;
  const std::string expected = report(scan_with(tree, 1));
  EXPECT_TRUE(report(scanner.scan(tree.roots, context)) == expected);
  EXPECT_GT(memory.size(), 200u);
  context.reuse = true;
  for (int repeat = 0; repeat < 2; ++repeat) {
    progress.files_hashed = 0;
    progress.matches = 0;
    const ScanResult kept = scanner.scan(tree.roots, context);
    EXPECT_TRUE(report(kept) == expected);
    EXPECT_EQ(progress.files_hashed.load(), kept.stats.files_hashed);
    EXPECT_EQ(progress.matches.load(), kept.stats.findings);
  }
}

TEST(ScannerParallel, InterruptStopsTheWorkersAndThrows) {
  if (!testing::interrupts_by_signal()) GTEST_SKIP() << testing::NO_SIGNALS;
  const Tree tree;
  const Scanner scanner(rules(), config_with(4));
  platform::install_interrupt_handlers();
  testing::raise_interrupt();
  EXPECT_THROW(scanner.scan(tree.roots), Interrupted);
  platform::clear_interrupt();
  // The scanner is still usable afterwards.
  EXPECT_TRUE(report(scanner.scan(tree.roots)) == report(scan_with(tree, 1)));
}

}  // namespace
}  // namespace pellor_tessel::scan
