// The scanner's decoder of what the archive reader sends, on arbitrary bytes cut at arbitrary
// places: it never fails, and what it passes on always nests (a member begins one level below
// the innermost open one, bytes go to open members, ends close the innermost) within the bounds.
#include <cstdint>
#include <cstdlib>

#include "pellor_tessel/archive/protocol.hpp"

using namespace pellor_tessel::archive;

namespace {

class Checker final : public MemberEvents {
 public:
  explicit Checker(const Bounds& bounds) : bounds_(bounds) {}
  void begin(unsigned depth, std::string_view name) override {
    if (depth != open_ + 1 || depth > bounds_.max_depth || name.size() > MAX_NAME_BYTES)
      std::abort();
    open_ = depth;
    bytes_[depth] = 0;
    if (++members_ > bounds_.max_members) std::abort();
  }
  void data(unsigned depth, const unsigned char*, std::size_t size) override {
    if (depth == 0 || depth > open_ || size > MAX_DATA_BYTES) std::abort();
    bytes_[depth] += size;
    total_ += size;
    if (bytes_[depth] > bounds_.max_member_bytes || total_ > bounds_.max_total_bytes) std::abort();
  }
  void end(unsigned depth) override {
    if (depth != open_ || depth == 0) std::abort();
    --open_;
  }
  void abandon() override { open_ = 0; }
  unsigned open() const { return open_; }

 private:
  Bounds bounds_;
  unsigned open_ = 0;
  uint64_t members_ = 0;
  uint64_t total_ = 0;
  uint64_t bytes_[MAX_DEPTH + 2] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bounds bounds;
  bounds.max_total_bytes = 1 << 16;
  bounds.max_members = 50;
  bounds.max_member_bytes = 1 << 12;
  Checker checker(bounds);
  StreamDecoder decoder(bounds, checker);
  // The first byte picks the piece size, so frames are cut everywhere.
  const std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  for (std::size_t at = size > 0 ? 1 : 0; at < size; at += piece)
    decoder.feed(data + at, std::min(piece, size - at));
  if (decoder.state() == StreamDecoder::State::Done && checker.open() != 0) std::abort();
  if (decoder.state() == StreamDecoder::State::Broken && decoder.broken().empty()) std::abort();
  return 0;
}
