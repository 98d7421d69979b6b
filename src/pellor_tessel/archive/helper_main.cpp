// The helper process: confines itself, then reads one container per request from the scanner
// and answers with frames, until the scanner closes the channel.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "pellor_tessel/archive/protocol.hpp"
#include "pellor_tessel/archive/reader.hpp"
#include "pellor_tessel/platform/helper_process.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::archive {
namespace {

class ChannelSink final : public FrameSink {
 public:
  bool write(std::string_view frames) override {
    return platform::helper_send(frames.data(), frames.size());
  }
};

// Exit statuses the scanner may see: a broken request or channel, or no confinement.
constexpr int EXIT_BAD_REQUEST = 4;
constexpr int EXIT_NOT_CONFINED = 3;

// The confinement test ("crash" instead makes the helper die, as a parser fault would, and
// "allocate" asks for more memory than its bound, "garbage" answers with malformed frames): a
// refused attempt stops the container with the refusal; one that got
// through sends what it got as the only member, so that it shows in the report.
void probe(const std::string& what, const Bounds& bounds, FrameSink& out) {
  if (what == "crash") __builtin_trap();  // a reader that dies in the middle of a container
  if (what == "garbage") {                // one that answers with what no reader would send
    const std::string junk(64, '\xff');
    (void)out.write(junk);
    return;
  }
  std::string contents;
  std::string refused;
  if (what == "allocate") {
    // More address space than the helper's bound allows. Kept in a volatile object: clang drops
    // an allocation that is only freed, taking it to have succeeded.
    constexpr std::size_t TWO_GIB = std::size_t{2} << 30;
    void* volatile block = std::malloc(TWO_GIB);
    if (block == nullptr) refused = "allocating 2 GiB: out of memory";
    std::free(block);
  } else {
    refused = platform::helper_probe(what, &contents);
  }
  std::string frames;
  if (!refused.empty()) {
    append_stop(frames, Reason::Refused, refused);
  } else {
    const uint64_t most = std::min<uint64_t>(bounds.max_member_bytes, MAX_DATA_BYTES);
    if (contents.size() > most) contents.resize(static_cast<std::size_t>(most));
    append_frame(frames, FRAME_BEGIN, std::string("\x01", 1) + "probe");
    if (!contents.empty()) append_frame(frames, FRAME_DATA, std::string("\x01", 1) + contents);
    append_frame(frames, FRAME_END, std::string("\x01", 1));
  }
  append_done(frames, 0);
  (void)out.write(frames);
}

}  // namespace

int helper_main(int argc, char** argv) {
  if (argc != 4) return EXIT_BAD_REQUEST;
  platform::HelperLimits limits;
  limits.address_space_bytes = std::strtoull(argv[2], nullptr, 10);
  limits.cpu_seconds = std::strtoull(argv[3], nullptr, 10);
  const char* probe_value = std::getenv(PROBE_VARIABLE);
  const std::string probe_what = probe_value ? probe_value : "";
  try {
    platform::confine_helper(limits);
  } catch (...) {
    std::_Exit(EXIT_NOT_CONFINED);
  }
  ChannelSink sink;
  std::string request(4096, '\0');
  while (true) {
    int file = -1;
    std::size_t n = 0;
    try {
      n = platform::helper_receive(request.data(), request.size(), &file);
    } catch (...) {
      std::_Exit(EXIT_BAD_REQUEST);
    }
    if (n == 0) std::_Exit(0);
    const platform::UniqueFd owned(file);
    const auto decoded = decode_request(std::string_view(request.data(), n));
    if (!decoded || file < 0) std::_Exit(EXIT_BAD_REQUEST);
    if (!probe_what.empty()) {
      probe(probe_what, decoded->bounds, sink);
    } else {
      FileSource source(file, static_cast<long long>(decoded->size));
      read_container(source, decoded->bounds, decoded->name_hint, sink);
    }
  }
}

}  // namespace pellor_tessel::archive
