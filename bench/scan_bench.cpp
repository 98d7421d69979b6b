// Runs the scanner once and prints what it did and how long it took.
//
//   scan_bench [--rules FILE] [--literals N --literal-bytes B --seed S] [--chunk-bytes N]
//              [--threads N] [--progress]
//              [--exclude PATTERN]... [--prepare-only] [ROOT...]
//
// FILE is a JSON object with a "rules" array of feed-style records (id, name, kind,
// severity, description, source, value: base64 bytes for "literal", hex digits for "sha256").
// --literals generates N random literal rules of B bytes each instead. --threads sets the
// scanner's worker threads (0, the default, is one per core; 1 is single-threaded). --progress
// reads the live counters ten times a second from another thread, as a terminal display would.
// --prepare-only prepares the rules (the literal search alone, then everything) and prints the
// processor times.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/platform/memory.hpp"
#include "pellor_tessel/scan/matcher.hpp"
#include "pellor_tessel/scan/rules.hpp"
#include "pellor_tessel/scan/scanner.hpp"

namespace {

using namespace pellor_tessel;
using Clock = std::chrono::steady_clock;

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64 in rule file");
  std::size_t pad = 0;
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::vector<Rule> load_rules(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const json::Value doc = json::strict_json_loads(raw);
  std::vector<Rule> rules;
  for (const json::Value& record : doc.find("rules")->as_array()) {
    Rule rule;
    rule.rule_id = record.find("id")->as_string();
    rule.name = record.find("name")->as_string();
    rule.kind = parse_rule_kind(record.find("kind")->as_string()).value();
    rule.severity = parse_severity(record.find("severity")->as_string()).value();
    rule.description = record.find("description")->as_string();
    rule.source = record.find("source")->as_string();
    const std::string& value = record.find("value")->as_string();
    if (rule.kind == RuleKind::Literal) {
      rule.literal = base64_decode(value);
    } else {
      std::string lower = value;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rule.digest = lower;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<Rule> generate_literals(std::size_t count, std::size_t bytes, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<Rule> rules;
  for (std::size_t i = 0; i < count; ++i) {
    Rule rule;
    rule.rule_id = "bench:literal-" + std::to_string(i);
    rule.name = rule.rule_id;
    rule.kind = RuleKind::Literal;
    rule.severity = Severity::Medium;
    rule.description = "generated";
    rule.source = "scan_bench";
    std::string literal(bytes, '\0');
    for (auto& c : literal) c = static_cast<char>(rng());
    rule.literal = std::move(literal);
    rules.push_back(std::move(rule));
  }
  return rules;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of the process (all its threads): what preparing the rules or a scan costs,
// whatever else the machine runs.
double cpu_seconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process_memory();  // as the program does
  try {
    std::string rule_file;
    std::size_t literal_count = 0, literal_bytes = 4096;
    unsigned seed = 1;
    bool prepare_only = false, progress_display = false;
    std::vector<std::string> exclusions;
    scan::ScannerConfig config;
    std::vector<std::string> roots;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + arg);
        return argv[++i];
      };
      if (arg == "--rules")
        rule_file = next();
      else if (arg == "--literals")
        literal_count = std::stoul(next());
      else if (arg == "--literal-bytes")
        literal_bytes = std::stoul(next());
      else if (arg == "--seed")
        seed = static_cast<unsigned>(std::stoul(next()));
      else if (arg == "--chunk-bytes")
        config.chunk_bytes = std::stoll(next());
      else if (arg == "--max-file-bytes")
        config.max_file_bytes = std::stoll(next());
      else if (arg == "--threads")
        config.worker_threads = static_cast<unsigned>(std::stoul(next()));
      else if (arg == "--progress")
        progress_display = true;
      else if (arg == "--exclude")
        exclusions.push_back(next());
      else if (arg == "--prepare-only")
        prepare_only = true;
      else
        roots.push_back(arg);
    }
    std::vector<Rule> rules = scan::builtin_rules();
    std::vector<Rule> extra = rule_file.empty()
                                  ? generate_literals(literal_count, literal_bytes, seed)
                                  : load_rules(rule_file);
    rules.insert(rules.end(), extra.begin(), extra.end());

    if (prepare_only) {
      // The program has used the library's SHA-256 before it prepares the rules (to verify the
      // feed); its one-time start is not part of preparing them.
      EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
      // The literal search alone first, then the whole preparation as the program does it.
      std::vector<std::string> literals;
      for (const auto& rule : rules)
        if (rule.literal) literals.push_back(*rule.literal);
      const double start = cpu_seconds();
      const scan::LiteralMatcher matcher(std::move(literals));
      std::printf("literals %zu matcher_cpu_seconds %.6f whole_literals %zu\n", matcher.count(),
                  cpu_seconds() - start, matcher.whole_literal_count());
    }
    scan::ScanProgress progress;
    if (progress_display) config.progress = &progress;
    if (!exclusions.empty()) config.exclusions = scan::ExclusionSet::compile(exclusions);

    const double prepare_start = cpu_seconds();
    const scan::Scanner scanner(std::move(rules), config);
    const double prepare_seconds = cpu_seconds() - prepare_start;
    std::printf("rules %zu prepare_cpu_seconds %.6f\n", scanner.rules().size(), prepare_seconds);
    if (prepare_only || roots.empty()) return 0;

    std::atomic<bool> done{false};
    std::thread display;
    if (progress_display) {
      display = std::thread([&] {
        std::size_t shown = 0;
        while (!done.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          shown += progress.current_path().size() + progress.files_hashed.load() % 2;
        }
        std::fprintf(stderr, "progress display: %zu\n", shown);
      });
    }
    const auto scan_start = Clock::now();
    const double scan_cpu_start = cpu_seconds();
    const ScanResult result = scanner.scan(roots);
    const double scan_seconds = seconds_since(scan_start);
    const double scan_cpu_seconds = cpu_seconds() - scan_cpu_start;
    done = true;
    if (display.joinable()) display.join();
    const auto& s = result.stats;
    std::printf(
        "files %llu bytes %llu seconds %.6f findings %llu issues %llu skipped_too_large %llu "
        "cpu_seconds %.6f\n",
        static_cast<unsigned long long>(s.files_hashed),
        static_cast<unsigned long long>(s.bytes_hashed), scan_seconds,
        static_cast<unsigned long long>(s.findings), static_cast<unsigned long long>(s.errors),
        static_cast<unsigned long long>(s.skipped_too_large), scan_cpu_seconds);
    std::printf("throughput_mib_s %.1f files_per_s %.1f\n",
                static_cast<double>(s.bytes_hashed) / (1 << 20) / scan_seconds,
                static_cast<double>(s.files_hashed) / scan_seconds);
    for (const auto& f : result.findings) {
      std::printf("finding %s", f.path.c_str());
      for (const auto& m : f.matches) std::printf(" %s", m.rule_id.c_str());
      std::printf("\n");
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan_bench: %s\n", e.what());
    return 2;
  }
}
