#include "pellor_tessel/scan/archive_members.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "pellor_tessel/scan/inspection.hpp"

namespace pellor_tessel::scan {

MemberMatcher::MemberMatcher(const InspectionRules& rules) : rules_(rules) {}

MemberMatcher::~MemberMatcher() {
  for (Level& level : levels_) EVP_MD_CTX_free(level.hash);
}

void MemberMatcher::start(const FileFinding& container, std::vector<FileFinding>* findings) {
  container_ = container;
  container_.matches.clear();
  container_.member.reset();
  findings_ = findings;
  hashed_ = 0;
  abandon();
}

void MemberMatcher::begin(unsigned depth, std::string_view name) {
  Level& level = levels_.at(depth);
  if (!level.stream)
    level.stream = std::make_unique<LiteralMatcher::Stream>(
        *rules_.matcher, static_cast<std::size_t>(rules_.config->chunk_bytes));
  if (!level.hash && !(level.hash = EVP_MD_CTX_new())) throw std::bad_alloc();
  if (EVP_DigestInit_ex(level.hash, rules_.sha256, nullptr) != 1)
    throw std::runtime_error("SHA-256 cannot be started");
  level.stream->reset();
  level.name.assign(name);
  level.size = 0;
  level.open = true;
}

void MemberMatcher::data(unsigned depth, const unsigned char* bytes, std::size_t size) {
  Level& level = levels_.at(depth);
  if (!level.open) return;
  level.size += static_cast<int64_t>(size);
  if (EVP_DigestUpdate(level.hash, bytes, size) != 1) throw std::runtime_error("SHA-256 failed");
  while (size > 0) {
    const std::size_t n = std::min(size, level.stream->chunk_capacity());
    std::memcpy(level.stream->chunk_buffer(), bytes, n);
    level.stream->feed(n);
    bytes += n;
    size -= n;
  }
}

void MemberMatcher::end(unsigned depth) {
  Level& level = levels_.at(depth);
  if (!level.open) return;
  level.open = false;
  ++hashed_;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(level.hash, digest, &length) != 1)
    throw std::runtime_error("SHA-256 failed");
  static const char HEX[] = "0123456789abcdef";
  std::string sha(2 * std::size_t{length}, '0');
  for (unsigned i = 0; i < length; ++i) {
    sha[2 * i] = HEX[digest[i] >> 4];
    sha[2 * i + 1] = HEX[digest[i] & 15];
  }

  matched_.clear();
  const LiteralMatcher::Stream& stream = *level.stream;
  const std::vector<std::size_t>& literal_rules = *rules_.literal_rules;
  if (stream.matched_count() != 0)
    for (std::size_t i = 0; i < literal_rules.size(); ++i)
      if (stream.matched(i)) matched_.push_back(literal_rules[i]);
  const auto& digests = *rules_.digests;
  const auto first = std::lower_bound(
      digests.begin(), digests.end(), sha,
      [](const auto& entry, const std::string& value) { return entry.first < value; });
  for (auto it = first; it != digests.end() && it->first == sha; ++it)
    matched_.push_back(it->second);
  if (matched_.empty() || findings_ == nullptr) return;
  std::sort(matched_.begin(), matched_.end());

  FileFinding finding = container_;
  ArchiveMember member;
  for (unsigned d = 1; d <= depth; ++d) member.chain.push_back(levels_[d].name);
  member.sha256 = std::move(sha);
  member.size = level.size;
  finding.member = std::move(member);
  finding.severity = Severity::Info;
  for (const std::size_t index : matched_) {
    const Rule& rule = (*rules_.rules)[index];
    finding.matches.push_back(RuleMatch::from_rule(rule));
    finding.severity = std::max(finding.severity, rule.severity);
  }
  findings_->push_back(std::move(finding));
  if (ScanProgress* progress = rules_.config->progress)
    progress->matches.fetch_add(1, std::memory_order_relaxed);
}

void MemberMatcher::abandon() {
  for (Level& level : levels_) level.open = false;
}

}  // namespace pellor_tessel::scan
