// The archive reader on arbitrary and mutated containers, under small bounds: it never crashes,
// and what it writes is always a well-formed answer that the scanner's decoder takes to its
// end. (The reader runs in this process here; in the program it runs confined, see
// platform/helper_process.hpp.)
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pellor_tessel/archive/protocol.hpp"
#include "pellor_tessel/archive/reader.hpp"

using namespace pellor_tessel::archive;

namespace {

class Collect final : public FrameSink {
 public:
  std::string bytes;
  bool write(std::string_view frames) override {
    bytes.append(frames);
    return true;
  }
};

class Ignore final : public MemberEvents {
 public:
  void begin(unsigned, std::string_view) override {}
  void data(unsigned, const unsigned char*, std::size_t) override {}
  void end(unsigned) override {}
  void abandon() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bounds bounds;
  bounds.max_total_bytes = 8 << 20;
  bounds.max_members = 1000;
  bounds.max_member_bytes = 4 << 20;
  MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  Collect out;
  read_container(source, bounds, "input.tar.gz", out);
  Ignore ignore;
  StreamDecoder decoder(bounds, ignore);
  decoder.feed(reinterpret_cast<const unsigned char*>(out.bytes.data()), out.bytes.size());
  if (decoder.state() != StreamDecoder::State::Done) std::abort();
  return 0;
}
