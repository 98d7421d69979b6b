/*
 * Turns the begin, data and end events of an archive's members into findings. Each depth has its
 * own slot in levels_, so a nested member can be hashed and searched while the one around it is
 * still open. A slot's stream and digest context are reused by later members at that depth. start
 * must come before a container's events, since it sets the template and the destination of the
 * findings that end appends.
 */
#include "pellor_tessel/scan/archive_members.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "pellor_tessel/core/encoding.hpp"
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
  // The stream is built on first use, so depths that no archive reaches cost no search buffer.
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
  // Input may exceed the stream's buffer, so it is fed in pieces: with a capacity of 4, 10 bytes
  // go in as 4, 4 and 2.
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
  // Counted before matching, so members that match no rule are included.
  ++hashed_;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(level.hash, digest, &length) != 1)
    throw std::runtime_error("SHA-256 failed");
  std::string sha = hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));

  literals_.clear();
  const LiteralMatcher::Stream& stream = *level.stream;
  if (stream.matched_count() != 0)
    for (std::size_t i = 0; i < rules_.literal_rules->size(); ++i)
      if (stream.matched(i)) literals_.push_back(static_cast<uint32_t>(i));
  matched_rules(rules_, literals_, sha, matched_);
  if (matched_.empty() || findings_ == nullptr) return;

  FileFinding finding = container_;
  ArchiveMember member;
  // Names run from the outermost member inward: at depth 2 the chain is the names of levels 1 and
  // 2.
  for (unsigned d = 1; d <= depth; ++d) member.chain.push_back(levels_[d].name);
  member.sha256 = std::move(sha);
  member.size = level.size;
  finding.member = std::move(member);
  // add_matches only ever raises the severity, so it must not start from the container's own.
  finding.severity = Severity::Info;
  add_matches(rules_, matched_, finding);
  findings_->push_back(std::move(finding));
  if (ScanProgress* progress = rules_.config->progress)
    progress->matches.fetch_add(1, std::memory_order_relaxed);
}

// Clearing the flag is enough: data and end ignore a closed level, and begin resets the rest.
void MemberMatcher::abandon() {
  for (Level& level : levels_) level.open = false;
}

}  // namespace pellor_tessel::scan
