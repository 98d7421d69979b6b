/*
 * Keeps one entry per device and file number, and gives its verdict back only while the size and
 * both times equal those recorded. Each entry carries the number of the pass that last found or
 * recorded it, which is how end_pass() knows what to drop. Equal literal lists share one small id,
 * valid until bind() changes the owner.
 */
#include "pellor_tessel/scan/verdicts.hpp"

#include <algorithm>
#include <cstring>

namespace pellor_tessel::scan {

VerdictMemory::VerdictMemory() {
  entries_.max_load_factor(2.0f);
}

bool VerdictMemory::usable(const platform::FileStatus& status) {
  return status.is_regular() && status.device != 0 && status.inode != 0 && status.mtime_ns != 0 &&
         status.ctime_ns != 0;
}

void VerdictMemory::bind(const void* rules_owner) {
  if (owner_ == rules_owner) return;
  entries_.clear();
  // Slot 0 must remain the empty set, since intern() returns 0 for an empty list without looking.
  literal_sets_.assign(1, {});
  literal_set_ids_.clear();
  owner_ = rules_owner;
}

const VerdictMemory::Verdict* VerdictMemory::find(const platform::FileStatus& status) {
  if (!usable(status)) return nullptr;
  const auto it = entries_.find(Key{status.device, status.inode});
  if (it == entries_.end()) return nullptr;
  Entry& entry = it->second;
  if (entry.size != status.size || entry.mtime_ns != status.mtime_ns ||
      entry.ctime_ns != status.ctime_ns)
    return nullptr;
  entry.pass = pass_;
  return &entry.verdict;
}

uint32_t VerdictMemory::intern(const std::vector<uint32_t>& literals) {
  if (literals.empty()) return 0;
  // The proposed id is the next free index, so the push_back below keeps ids and positions equal:
  // the first non-empty set gets 1.
  const auto [it, added] =
      literal_set_ids_.try_emplace(literals, static_cast<uint32_t>(literal_sets_.size()));
  if (added) literal_sets_.push_back(literals);
  return it->second;
}

void VerdictMemory::record(const platform::FileStatus& evidence, const unsigned char* digest,
                           const std::vector<uint32_t>& literals) {
  const Key key{evidence.device, evidence.inode};
  if (!usable(evidence)) {
    entries_.erase(key);
    return;
  }
  Entry entry{evidence.size, evidence.mtime_ns, evidence.ctime_ns, {}, pass_};
  std::memcpy(entry.verdict.digest.data(), digest, entry.verdict.digest.size());
  entry.verdict.literals = intern(literals);
  entries_.insert_or_assign(key, entry);
}

void VerdictMemory::begin_pass() {
  ++pass_;
}

void VerdictMemory::end_pass() {
  // Entries differ from pass_ only once begin_pass() has advanced it; without that call, those of
  // the current number all stay.
  std::erase_if(entries_, [this](const auto& item) { return item.second.pass != pass_; });
}

}  // namespace pellor_tessel::scan
