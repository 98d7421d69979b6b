#include "pellor_tessel/scan/scanner.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/scan/inspection.hpp"
#include "pellor_tessel/scan/matcher.hpp"
#include "pellor_tessel/scan/name_order.hpp"
#include "pellor_tessel/scan/pool.hpp"
#include "pellor_tessel/scan/verdicts.hpp"
#include "pellor_tessel/scan/walk.hpp"

namespace pellor_tessel::scan {
namespace {

// Releases the reference that EVP_MD_fetch hands out, also when the constructor throws after
// fetching it.
struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

bool code_point_less(const std::string& a, const std::string& b) {
  return compare_code_points(a, b) < 0;
}

}  // namespace

const char* skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::Link:
      return "link";
    case SkipReason::AlreadyVisited:
      return "already_visited";
    case SkipReason::SpecialFile:
      return "special_file";
    case SkipReason::TooLarge:
      return "too_large";
    case SkipReason::OtherFilesystem:
      return "other_filesystem";
    case SkipReason::Excluded:
      return "excluded";
    case SkipReason::StateDirectory:
      break;
  }
  return "state_directory";
}

// Filled once by the constructor. literal_rules and digests hold positions in rules, so rules must
// not be reordered or shortened after they are built.
struct Scanner::Impl {
  std::vector<Rule> rules;  // by rule_id
  ScannerConfig config;
  std::vector<std::string> excluded_keys;
  // Entry n belongs to pattern n of the matcher: with the kinds Sha256, Literal, Literal it holds
  // 1 and 2, so pattern 0 leads back to rule 1.
  std::vector<std::size_t> literal_rules;                    // indices into rules
  std::vector<std::pair<std::string, std::size_t>> digests;  // (digest, rule index), sorted
  std::optional<LiteralMatcher> matcher;
  std::unique_ptr<EVP_MD, MdDeleter> sha256;

  // Hands out pointers into this Impl, so the result must not outlive it, and the matcher must
  // already be set because it is dereferenced here.
  InspectionRules inspection_rules() const {
    return InspectionRules{&rules, &literal_rules, &digests, &*matcher, sha256.get(), &config};
  }
};

namespace {

// Takes the files of the walk: skips those already met under an overlapping root, keeps the
// verdict of those whose evidence is unchanged (when asked) and inspects the others, on the
// pool or right here.
class Dispatch final : public FileSink {
 public:
  // One of inspector and pool is null; on_file uses the pool when there is one and dereferences
  // the inspector otherwise.
  Dispatch(Inspector* inspector, InspectionPool* pool, ScanTally& tally)
      : inspector_(inspector), pool_(pool), tally_(tally) {}

  // Verdicts to keep for files whose evidence is unchanged; null: every file is read.
  VerdictMemory* reuse = nullptr;
  const InspectionRules* rules = nullptr;

  // Paths of later roots that overlap the one walked now; only files within them are
  // remembered, so disjoint roots cost no memory.
  std::vector<const std::string*> later_overlaps;

  void on_file(const std::shared_ptr<const OpenDirectory>& directory, const std::string& name,
               const platform::FileStatus& status) override {
    if (!seen_.empty() || !later_overlaps.empty()) {
      const std::string key = path_key(directory ? join_path(directory->path, name) : name);
      if (seen_.count(key)) return;
      for (const std::string* other : later_overlaps) {
        if (path_within(key, *other)) {
          seen_.insert(key);
          break;
        }
      }
    }
    platform::check_interrupt();
    if (reuse && directory && directory->trusts(status) && keep_verdict(*directory, name, status))
      return;
    if (pool_) {
      pool_->submit(directory, name, status);
      return;
    }
    job_.directory = directory;
    job_.name.assign(name);
    job_.status = status;
    inspector_->inspect(job_, outcome_);
    job_.directory.reset();
    tally_.add(outcome_);
  }

  // Whether the file's listed status is the evidence of a verdict, which then stands for a
  // read: the outcome is the one the read would give.
  bool keep_verdict(const OpenDirectory& directory, const std::string& name,
                    const platform::FileStatus& status) {
    const VerdictMemory::Verdict* verdict = reuse->find(status);
    if (!verdict) return false;
    assign_file_path(path_, directory.path, name);
    outcome_.clear();
    conclude_file(*rules, path_, verdict->digest.data(), reuse->literal_set(verdict->literals),
                  status.size, status.mtime_ns, outcome_, scratch_);
    if (ScanProgress* progress = rules->config->progress)
      progress->bytes_hashed.fetch_add(static_cast<uint64_t>(status.size),
                                       std::memory_order_relaxed);
    tally_.add(outcome_);
    return true;
  }

 private:
  Inspector* inspector_;
  InspectionPool* pool_;
  ScanTally& tally_;
  std::unordered_set<std::string> seen_;
  FileJob job_;
  InspectionOutcome outcome_;
  std::string path_;
  std::vector<std::size_t> scratch_;
};

}  // namespace

// Checks everything before a pattern is moved out, since the later steps dereference the digest
// and literal of each rule without testing them again.
Scanner::Scanner(std::vector<Rule> rules, ScannerConfig config) : impl_(std::make_unique<Impl>()) {
  if (config.max_file_bytes < 1 || config.max_file_bytes > MAX_FILE_BYTES_LIMIT)
    throw ScanConfigurationError("max_file_bytes must be between 1 and 16 GiB");
  if (config.chunk_bytes < MIN_CHUNK_BYTES || config.chunk_bytes > MAX_CHUNK_BYTES)
    throw ScanConfigurationError("chunk_bytes must be between 4096 and 16 MiB");
  {
    // Rules are large records: their order is found on indices and applied in one pass.
    std::vector<uint32_t> order(rules.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return code_point_less(rules[a].rule_id, rules[b].rule_id);
    });
    std::vector<Rule> sorted;
    sorted.reserve(rules.size());
    for (const uint32_t i : order) sorted.push_back(std::move(rules[i]));
    rules = std::move(sorted);
  }
  // Sorting has put equal IDs side by side, so comparing neighbours finds a duplicate anywhere in
  // the list.
  for (std::size_t i = 1; i < rules.size(); ++i)
    if (rules[i].rule_id == rules[i - 1].rule_id)
      throw ScanConfigurationError("rule IDs must be unique");
  for (const auto& rule : rules)
    if (rule.kind == RuleKind::Sha256 && (!rule.digest || rule.digest->empty()))
      throw ScanConfigurationError("SHA-256 rule has no digest: " + rule.rule_id);
  for (const auto& rule : rules)
    if (rule.kind == RuleKind::Literal && (!rule.literal || rule.literal->empty()))
      throw ScanConfigurationError("literal rule has no pattern: " + rule.rule_id);

  Impl& impl = *impl_;
  // The patterns move into the matcher, which keeps the one copy of them.
  std::vector<std::string> literals;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].kind == RuleKind::Literal) {
      impl.literal_rules.push_back(i);
      literals.push_back(std::move(*rules[i].literal));
      // A moved-from optional still holds a value; resetting it makes rules() show no pattern
      // instead of an unspecified string.
      rules[i].literal.reset();
    } else if (rules[i].kind == RuleKind::Sha256) {
      impl.digests.emplace_back(*rules[i].digest, i);
    }
  }
  // Pairs compare by digest first, so rules sharing a digest stand next to each other, in rule
  // order.
  std::sort(impl.digests.begin(), impl.digests.end());
  impl.matcher.emplace(std::move(literals));
  // Has to run before config is moved into impl.
  for (const auto& path : config.excluded_paths) impl.excluded_keys.push_back(path_key(path));
  impl.rules = std::move(rules);
  impl.config = std::move(config);
  impl.sha256.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!impl.sha256) throw std::runtime_error("SHA-256 is not available");
}

// Defaulted here because unique_ptr needs the complete Impl to destroy it. A moved-from Scanner
// has a null impl_, so it may only be assigned to or destroyed.
Scanner::~Scanner() = default;
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;

const std::vector<Rule>& Scanner::rules() const {
  return impl_->rules;
}
const ScannerConfig& Scanner::config() const {
  return impl_->config;
}

ScanResult Scanner::scan(const std::vector<std::string>& roots, const ScanContext& context) const {
  if (roots.empty()) throw ScanConfigurationError("at least one scan path is required");
  const Impl& impl = *impl_;
  ScanResult result;
  result.started_at = format_utc();

  const std::size_t count = roots.size();
  std::vector<std::string> absolute(count), keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    absolute[i] = absolute_path(roots[i]);
    keys[i] = path_key(absolute[i]);
  }
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return code_point_less(keys[a], keys[b]); });

  ScanTally tally;
  tally.on_skipped = &impl.config.on_skipped;
  tally.stats.roots_requested = count;
  if (!impl.config.exclusions.empty()) tally.stats.skipped_by_pattern = 0;
  if (impl.config.archives.enabled) {
    tally.stats.archives_inspected = 0;
    tally.stats.archive_members_inspected = 0;
  }
  VerdictMemory* const verdicts = context.verdicts;
  if (verdicts) {
    // The verdicts are in terms of these rules; another scanner's are never taken.
    verdicts->bind(&impl);
    if (context.whole_pass) verdicts->begin_pass();
    tally.verdicts = verdicts;
  }

  InspectionRules rules = impl.inspection_rules();
  rules.note_verdicts = verdicts != nullptr;
  unsigned workers = impl.config.worker_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  // The test seams must see files opened and read one after another, in walk order.
  if (impl.config.hooks.before_open || impl.config.hooks.after_chunk) workers = 1;
  std::optional<InspectionPool> pool;
  if (workers > 1) {
    try {
      pool.emplace(rules, workers, tally);
    } catch (const std::system_error&) {
      // No threads to be had: inspect on this thread instead.
    }
  }
  std::optional<Inspector> inspector;
  if (!pool) inspector.emplace(rules, nullptr, 0);

  Dispatch dispatch(inspector ? &*inspector : nullptr, pool ? &*pool : nullptr, tally);
  if (verdicts && context.reuse) dispatch.reuse = verdicts;
  dispatch.rules = &rules;
  Walker walker(impl.config, impl.excluded_keys, tally.stats, tally.issues,
                tally.uninspected_roots);
  walker.ask_change_time_trust = verdicts != nullptr;
  for (std::size_t position = 0; position < count; ++position) {
    const std::size_t index = order[position];
    dispatch.later_overlaps.clear();
    for (std::size_t later = position + 1; later < count; ++later) {
      const std::string& other = keys[order[later]];
      if (path_within(other, keys[index]) || path_within(keys[index], other))
        dispatch.later_overlaps.push_back(&other);
    }
    walker.walk(absolute[index], dispatch);
  }
  if (pool) pool->finish();
  // Complete: what the pass did not meet is gone, or no longer a file its verdict fits.
  if (verdicts && context.whole_pass) verdicts->end_pass();

  result.findings = sorted_by_path(tally.findings, [](const auto&, const auto&) { return false; });
  result.issues = sorted_by_path(tally.issues, [](const ScanIssue& a, const ScanIssue& b) {
    return code_point_less(a.code, b.code);
  });
  if (context.uninspected)
    *context.uninspected =
        sorted_by_path(tally.uninspected_roots, [](const auto&, const auto&) { return false; });
  result.stats = tally.stats;
  result.stats.findings = result.findings.size();
  result.stats.errors = result.issues.size();
  result.roots = std::move(absolute);
  result.completed_at = format_utc();
  return result;
}

ScanResult Scanner::scan_stream(int fd, const std::string& path) const {
  const Impl& impl = *impl_;
  ScanResult result;
  result.started_at = format_utc();
  ScanTally tally;
  tally.on_skipped = &impl.config.on_skipped;
  tally.stats.roots_requested = 1;
  if (!impl.config.exclusions.empty()) tally.stats.skipped_by_pattern = 0;
  const InspectionRules rules = impl.inspection_rules();  // the inspector keeps a reference
  Inspector inspector(rules, nullptr, 0);
  InspectionOutcome outcome;
  inspector.inspect_stream(fd, path, outcome);
  tally.add(outcome);
  result.findings = std::move(tally.findings);
  result.issues = std::move(tally.issues);
  result.stats = tally.stats;
  result.stats.findings = result.findings.size();
  result.stats.errors = result.issues.size();
  result.roots = {path};
  result.completed_at = format_utc();
  return result;
}

}  // namespace pellor_tessel::scan
