// What the archive reader (a confined helper process) and the scanner say to each other.
//
// The scanner sends one request per container, with the container attached as an open file:
// the bounds to keep and a name hint (the container's file name, for a compressed stream that
// names no member). The helper answers with frames, each a type byte, a 32-bit little-endian
// length and that many bytes:
//   'B' depth name    a member begins, `depth` levels deep (1: in the container itself)
//   'D' depth bytes   bytes of the open member at that depth (members of a nested container
//                     and the bytes of the member that holds them interleave)
//   'E' depth         the innermost open member ends
//   'S' reason text   the container cannot be read to the end; open members are abandoned
//   'F' cpu_ms        the container is done (after 'S' or not); nothing follows until the next
//                     request
// The scanner trusts none of it: the decoder checks every frame against the grammar and the
// bounds, and anything else breaks the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellor_tessel::archive {

inline constexpr uint64_t DEFAULT_MAX_ARCHIVE_BYTES = uint64_t{1} << 30;
inline constexpr uint64_t MAX_MEMBERS = 10000;
inline constexpr uint32_t MAX_RATIO = 100;
inline constexpr uint32_t MAX_DEPTH = 3;
inline constexpr std::size_t MAX_DATA_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_NAME_BYTES = 4096;
inline constexpr std::size_t MAX_TEXT_BYTES = 500;
inline constexpr std::size_t MAX_HINT_BYTES = 1024;

// The bounds of one container.
struct Bounds {
  uint64_t max_total_bytes = DEFAULT_MAX_ARCHIVE_BYTES;  // uncompressed, every level together
  uint64_t max_members = MAX_MEMBERS;                    // entries, every level together
  uint64_t max_member_bytes = 0;                         // a larger member is not read
  uint32_t max_ratio = MAX_RATIO;                        // uncompressed : compressed
  uint32_t max_depth = MAX_DEPTH;                        // nesting of containers
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// Why a container could not be read to the end.
enum class Reason : uint8_t {
  TooManyMembers = 1,
  TooManyBytes,
  RatioExceeded,
  MemberTooLarge,
  TooDeep,
  Encrypted,
  Damaged,
  Unsupported,
  Refused,  // the confinement refused something the reader tried
  Failed,   // anything else inside the reader
};
// A few words for each reason ("too many members", ...); nothing for a byte that is none.
std::optional<std::string_view> reason_text(uint8_t reason);

enum Frame : uint8_t {
  FRAME_BEGIN = 'B',
  FRAME_DATA = 'D',
  FRAME_END = 'E',
  FRAME_STOP = 'S',
  FRAME_DONE = 'F',
};
inline constexpr std::size_t FRAME_HEADER_BYTES = 5;

// The request: the bounds, the container's size as the scanner found it, and the name hint.
struct Request {
  Bounds bounds;
  uint64_t size = 0;
  std::string name_hint;
};
std::string encode_request(const Request& request);
// Nothing when the bytes are not a request.
std::optional<Request> decode_request(std::string_view bytes);

// Appends one frame to out.
void append_frame(std::string& out, Frame type, std::string_view payload);
// The header of a frame whose payload of payload_size bytes the caller appends.
void append_frame_header(std::string& out, Frame type, std::size_t payload_size);
// A stop frame: the reason and its detail, cut to MAX_TEXT_BYTES.
void append_stop(std::string& out, Reason reason, std::string_view detail);
// The done frame, with the processor time the reader used.
void append_done(std::string& out, uint64_t cpu_milliseconds);

// What a decoded stream tells its user, member by member.
class MemberEvents {
 public:
  virtual ~MemberEvents() = default;
  virtual void begin(unsigned depth, std::string_view name) = 0;
  virtual void data(unsigned depth, const unsigned char* bytes, std::size_t size) = 0;
  virtual void end(unsigned depth) = 0;
  // Members open when the stream stopped or broke; their bytes are to be forgotten.
  virtual void abandon() = 0;
};

// Checks and decodes the answer to one request, fed in pieces of any size.
class StreamDecoder {
 public:
  enum class State { Open, Done, Broken };

  StreamDecoder(const Bounds& bounds, MemberEvents& events);
  // Takes the next bytes. Once Done or Broken, more bytes break the stream (Done) or are
  // ignored (Broken).
  void feed(const unsigned char* bytes, std::size_t size);

  State state() const { return state_; }
  // Why the stream broke (Broken).
  const std::string& broken() const { return broken_; }
  // Why the container is incomplete, when the reader said so: reason text and detail.
  const std::optional<std::string>& stopped() const { return stopped_; }
  uint64_t members() const { return members_; }
  uint64_t cpu_milliseconds() const { return cpu_ms_; }

 private:
  void frame(uint8_t type, const unsigned char* payload, std::size_t size);
  void fail(std::string why);

  Bounds bounds_;
  MemberEvents& events_;
  State state_ = State::Open;
  std::string broken_;
  std::optional<std::string> stopped_;
  unsigned char header_[FRAME_HEADER_BYTES] = {};
  std::size_t header_fill_ = 0;
  std::string payload_;
  std::size_t payload_size_ = 0;
  bool in_payload_ = false;
  unsigned open_depth_ = 0;
  uint64_t members_ = 0;
  uint64_t total_bytes_ = 0;
  uint64_t member_bytes_[MAX_DEPTH + 2] = {};
  uint64_t cpu_ms_ = 0;
};

}  // namespace pellor_tessel::archive
