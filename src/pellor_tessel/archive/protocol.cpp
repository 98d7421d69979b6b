/*
 * Encodes the scanner's request and the helper's answering frames as little-endian bytes, and
 * decodes both while checking them. A request travels as one fixed layout that encode_request
 * writes and decode_request reads back at matching offsets. Answers are built by the append
 * functions and taken apart by StreamDecoder, where feed reassembles frames from pieces of any
 * size and frame checks each one against the nesting and byte counters before passing it to
 * MemberEvents. A failed check goes through fail, which ends decoding for good, so a decoder
 * serves one container.
 */
#include "pellor_tessel/archive/protocol.hpp"

#include <algorithm>
#include <cstring>

namespace pellor_tessel::archive {
namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Starts at the highest byte, so each shift makes room for the next lower one: 01 02 00 00 gives
// 0x0201, or 513, on a host of any byte order.
uint64_t get_le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

constexpr char REQUEST_MAGIC[4] = {'P', 'T', 'A', '1'};
// Magic, total bytes, members, member bytes, ratio, depth and container size: 44 bytes. The name
// hint takes whatever follows, so it needs no length field.
constexpr std::size_t REQUEST_FIXED_BYTES = 4 + 8 + 8 + 8 + 4 + 4 + 8;

// The longest payload each frame type may have.
std::size_t max_payload(uint8_t type) {
  switch (type) {
    case FRAME_BEGIN:
      return 1 + MAX_NAME_BYTES;
    case FRAME_DATA:
      return 1 + MAX_DATA_BYTES;
    case FRAME_END:
      return 1;
    case FRAME_STOP:
      return 1 + MAX_TEXT_BYTES;
    case FRAME_DONE:
      return 8;
    // Zero marks an unknown type, which feed relies on; every known type therefore needs a limit
    // above zero.
    default:
      return 0;
  }
}

}  // namespace

std::optional<std::string_view> reason_text(uint8_t reason) {
  switch (static_cast<Reason>(reason)) {
    case Reason::TooManyMembers:
      return "too many members";
    case Reason::TooManyBytes:
      return "too many uncompressed bytes";
    case Reason::RatioExceeded:
      return "compression ratio above the bound";
    case Reason::MemberTooLarge:
      return "member above the size bound";
    case Reason::TooDeep:
      return "containers nested too deep";
    case Reason::Encrypted:
      return "encrypted member";
    case Reason::Damaged:
      return "damaged or truncated archive";
    case Reason::Unsupported:
      return "unreadable format";
    case Reason::Refused:
      return "refused by the reader's confinement";
    case Reason::Failed:
      return "reader failed";
  }
  // Reached by a byte that matches no enumerator; the decoder then breaks the stream.
  return std::nullopt;
}

std::string encode_request(const Request& request) {
  const Bounds& bounds = request.bounds;
  std::string out(REQUEST_MAGIC, sizeof REQUEST_MAGIC);
  put_u64(out, bounds.max_total_bytes);
  put_u64(out, bounds.max_members);
  put_u64(out, bounds.max_member_bytes);
  put_u32(out, bounds.max_ratio);
  put_u32(out, bounds.max_depth);
  put_u64(out, request.size);
  // Cut here because decode_request refuses a request longer than the fixed part plus
  // MAX_HINT_BYTES.
  out.append(std::string_view(request.name_hint).substr(0, MAX_HINT_BYTES));
  return out;
}

std::optional<Request> decode_request(std::string_view bytes) {
  if (bytes.size() < REQUEST_FIXED_BYTES || bytes.size() > REQUEST_FIXED_BYTES + MAX_HINT_BYTES ||
      std::memcmp(bytes.data(), REQUEST_MAGIC, sizeof REQUEST_MAGIC) != 0)
    return std::nullopt;
  // Offsets below count from just after the four magic bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4;
  Bounds b;
  b.max_total_bytes = get_le(p, 8);
  b.max_members = get_le(p + 8, 8);
  b.max_member_bytes = get_le(p + 16, 8);
  b.max_ratio = static_cast<uint32_t>(get_le(p + 24, 4));
  b.max_depth = static_cast<uint32_t>(get_le(p + 28, 4));
  // A zero ratio or a depth outside 1 to MAX_DEPTH rejects the whole request instead of being
  // adjusted.
  if (b.max_depth < 1 || b.max_depth > MAX_DEPTH || b.max_ratio == 0) return std::nullopt;
  Request request;
  request.bounds = b;
  request.size = get_le(p + 32, 8);
  request.name_hint = std::string(bytes.substr(REQUEST_FIXED_BYTES));
  return request;
}

void append_frame(std::string& out, Frame type, std::string_view payload) {
  append_frame_header(out, type, payload.size());
  out.append(payload);
}

void append_frame_header(std::string& out, Frame type, std::size_t payload_size) {
  out.push_back(static_cast<char>(type));
  // The length covers the payload alone, not the five header bytes. Nothing here enforces
  // max_payload; a longer frame is refused by the decoder.
  put_u32(out, static_cast<uint32_t>(payload_size));
}

void append_stop(std::string& out, Reason reason, std::string_view detail) {
  detail = detail.substr(0, MAX_TEXT_BYTES);
  append_frame_header(out, FRAME_STOP, 1 + detail.size());
  out.push_back(static_cast<char>(reason));
  out.append(detail);
}

void append_done(std::string& out, uint64_t cpu_milliseconds) {
  append_frame_header(out, FRAME_DONE, 8);
  put_u64(out, cpu_milliseconds);
}

StreamDecoder::StreamDecoder(const Bounds& bounds, MemberEvents& events)
    : bounds_(bounds), events_(events) {
  // Depth indexes member_bytes_, whose size is fixed from MAX_DEPTH, so a larger bound from the
  // caller must not get through.
  bounds_.max_depth = std::min(bounds_.max_depth, MAX_DEPTH);
}

// Keeps the first reason only. Open members are abandoned once: clearing open_depth_ stops a
// second call, also when a stop frame has already abandoned them.
void StreamDecoder::fail(std::string why) {
  if (state_ == State::Broken) return;
  if (open_depth_ > 0) events_.abandon();
  open_depth_ = 0;
  state_ = State::Broken;
  broken_ = std::move(why);
}

void StreamDecoder::feed(const unsigned char* bytes, std::size_t size) {
  while (size > 0 && state_ != State::Broken) {
    if (state_ == State::Done) {
      fail("bytes after the end of the container");
      return;
    }
    if (!in_payload_) {
      const std::size_t take = std::min(size, FRAME_HEADER_BYTES - header_fill_);
      std::memcpy(header_ + header_fill_, bytes, take);
      header_fill_ += take;
      bytes += take;
      size -= take;
      if (header_fill_ < FRAME_HEADER_BYTES) return;
      // Only the fill count is reset. The type in header_[0] must survive later calls, until a
      // payload that arrives in pieces is complete.
      header_fill_ = 0;
      const uint8_t type = header_[0];
      payload_size_ = static_cast<std::size_t>(get_le(header_ + 1, 4));
      const std::size_t limit = max_payload(type);
      if (limit == 0) {
        fail("unknown frame");
        return;
      }
      if (payload_size_ > limit) {
        fail("frame too long");
        return;
      }
      // An empty payload also passes here, even with no bytes left, so the buffered path below
      // always waits for at least one byte. With 100 bytes at hand and a payload of 300, the 100
      // are buffered and the next call supplies the other 200.
      if (size >= payload_size_) {
        // The whole payload is at hand, as most of a long member's are: read in place.
        const unsigned char* payload = bytes;
        bytes += payload_size_;
        size -= payload_size_;
        frame(header_[0], payload, payload_size_);
        continue;
      }
      payload_.clear();
      in_payload_ = true;
    }
    const std::size_t take = std::min(size, payload_size_ - payload_.size());
    payload_.append(reinterpret_cast<const char*>(bytes), take);
    bytes += take;
    size -= take;
    if (payload_.size() < payload_size_) return;
    in_payload_ = false;
    frame(header_[0], reinterpret_cast<const unsigned char*>(payload_.data()), payload_.size());
  }
}

// The payload points into the caller's buffer or payload_, both reused later, so events must not
// keep the pointers they are given.
void StreamDecoder::frame(uint8_t type, const unsigned char* payload, std::size_t size) {
  const auto depth_of = [&]() -> unsigned { return size > 0 ? payload[0] : 0; };
  if (stopped_ && type != FRAME_DONE) return fail("frames after a stop");
  switch (type) {
    case FRAME_BEGIN: {
      // Members open one level at a time: with depth 1 open, only depth 2 may begin.
      const unsigned depth = depth_of();
      if (size < 1 || depth != open_depth_ + 1 || depth > bounds_.max_depth)
        return fail("member out of order");
      // Counted before the check, so the member that breaks the bound is included in members()
      // though its begin event is never sent.
      if (++members_ > bounds_.max_members) return fail("more members than the bound");
      open_depth_ = depth;
      member_bytes_[depth] = 0;
      events_.begin(depth, std::string_view(reinterpret_cast<const char*>(payload + 1), size - 1));
      return;
    }
    case FRAME_DATA: {
      const unsigned depth = depth_of();
      // Any open depth may receive bytes, not just the innermost, since a nested container's own
      // bytes interleave with those of its members. Both count towards the total.
      if (size < 1 || depth == 0 || depth > open_depth_) return fail("bytes of no open member");
      const uint64_t n = size - 1;
      total_bytes_ += n;
      member_bytes_[depth] += n;
      if (total_bytes_ > bounds_.max_total_bytes) return fail("more bytes than the bound");
      if (member_bytes_[depth] > bounds_.max_member_bytes)
        return fail("member bytes above the bound");
      events_.data(depth, payload + 1, size - 1);
      return;
    }
    case FRAME_END: {
      const unsigned depth = depth_of();
      if (size != 1 || depth == 0 || depth != open_depth_) return fail("end of no open member");
      --open_depth_;
      events_.end(depth);
      return;
    }
    case FRAME_STOP: {
      if (size < 1 || stopped_) return fail("stop out of order");
      const auto reason = reason_text(payload[0]);
      if (!reason) return fail("unknown stop reason");
      if (open_depth_ > 0) events_.abandon();
      // Lets the done frame pass its check that no member is open.
      open_depth_ = 0;
      std::string text(*reason);
      if (size > 1) {
        text += ": ";
        text.append(reinterpret_cast<const char*>(payload + 1), size - 1);
      }
      stopped_ = std::move(text);
      return;
    }
    case FRAME_DONE: {
      if (size != 8 || open_depth_ != 0) return fail("end of container out of order");
      cpu_ms_ = get_le(payload, 8);
      state_ = State::Done;
      return;
    }
    default:
      return fail("unknown frame");
  }
}

}  // namespace pellor_tessel::archive
