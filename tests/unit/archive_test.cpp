// The archive protocol's decoder against well-formed and hostile frame streams, the reader run
// in this process on small containers made here, and the leading-byte test.
#include <gtest/gtest.h>
#ifdef PT_HAVE_LIBARCHIVE
#include <zlib.h>
#endif

#include <string>
#include <vector>

#include "pellor_tessel/archive/protocol.hpp"
#include "pellor_tessel/archive/reader.hpp"

namespace pellor_tessel::archive {
namespace {

// Records the events as text: "B1:name", "D1:bytes", "E1", "A".
class Recorder final : public MemberEvents {
 public:
  std::vector<std::string> events;
  void begin(unsigned depth, std::string_view name) override {
    events.push_back("B" + std::to_string(depth) + ":" + std::string(name));
  }
  void data(unsigned depth, const unsigned char* bytes, std::size_t size) override {
    std::string text(reinterpret_cast<const char*>(bytes), size);
    if (!events.empty() && events.back().rfind("D" + std::to_string(depth) + ":", 0) == 0)
      events.back() += text;  // pieces of one member's bytes read as one
    else
      events.push_back("D" + std::to_string(depth) + ":" + text);
  }
  void end(unsigned depth) override { events.push_back("E" + std::to_string(depth)); }
  void abandon() override { events.push_back("A"); }
};

std::string at(unsigned depth, std::string_view rest = {}) {
  std::string s(1, static_cast<char>(depth));
  s += rest;
  return s;
}

std::string frames(std::initializer_list<std::pair<Frame, std::string>> list) {
  std::string out;
  for (const auto& [type, payload] : list) append_frame(out, type, payload);
  return out;
}

const std::string DONE = frames({{FRAME_DONE, std::string(8, '\0')}});

Bounds small_bounds() {
  Bounds b;
  b.max_total_bytes = 10;
  b.max_members = 3;
  b.max_member_bytes = 6;
  return b;
}

struct DecoderCase {
  const char* name;
  std::string stream;
  StreamDecoder::State state;
  std::string broken;
  std::vector<std::string> events;
};

TEST(ArchiveDecoder, AcceptsTheGrammarAndBreaksOnAnythingElse) {
  const std::string nested = frames({{FRAME_BEGIN, at(1, "outer.zip")},
                                     {FRAME_DATA, at(1, "PK")},
                                     {FRAME_BEGIN, at(2, "in")},
                                     {FRAME_DATA, at(2, "ab")},
                                     {FRAME_DATA, at(1, "..")},
                                     {FRAME_END, at(2)},
                                     {FRAME_END, at(1)}});
  const std::vector<DecoderCase> cases = {
      {"nested members interleave",
       nested + DONE,
       StreamDecoder::State::Done,
       "",
       {"B1:outer.zip", "D1:PK", "B2:in", "D2:ab", "D1:..", "E2", "E1"}},
      {"a stop abandons the open member",
       frames({{FRAME_BEGIN, at(1, "m")}, {FRAME_STOP, std::string(1, 7) + "x"}}) + DONE,
       StreamDecoder::State::Done,
       "",
       {"B1:m", "A"}},
      {"a member that skips a level",
       frames({{FRAME_BEGIN, at(2, "m")}}),
       StreamDecoder::State::Broken,
       "member out of order",
       {}},
      {"deeper than the bound",
       frames({{FRAME_BEGIN, at(1, "a")},
               {FRAME_BEGIN, at(2, "b")},
               {FRAME_BEGIN, at(3, "c")},
               {FRAME_BEGIN, at(4, "d")}}),
       StreamDecoder::State::Broken,
       "member out of order",
       {"B1:a", "B2:b", "B3:c", "A"}},
      {"bytes of no member",
       frames({{FRAME_DATA, at(1, "x")}}),
       StreamDecoder::State::Broken,
       "bytes of no open member",
       {}},
      {"the end of an outer member first",
       frames({{FRAME_BEGIN, at(1, "a")}, {FRAME_BEGIN, at(2, "b")}, {FRAME_END, at(1)}}),
       StreamDecoder::State::Broken,
       "end of no open member",
       {"B1:a", "B2:b", "A"}},
      {"unknown frame",
       std::string("Z\0\0\0\0", 5),
       StreamDecoder::State::Broken,
       "unknown frame",
       {}},
      {"frame too long",
       std::string("D\xff\xff\xff\x7f", 5),
       StreamDecoder::State::Broken,
       "frame too long",
       {}},
      {"done with a member open",
       frames({{FRAME_BEGIN, at(1, "a")}}) + DONE,
       StreamDecoder::State::Broken,
       "end of container out of order",
       {"B1:a", "A"}},
      {"bytes after done",
       DONE + "x",
       StreamDecoder::State::Broken,
       "bytes after the end of the container",
       {}},
      {"members after a stop",
       frames({{FRAME_STOP, std::string(1, 1)}, {FRAME_BEGIN, at(1, "a")}}),
       StreamDecoder::State::Broken,
       "frames after a stop",
       {}},
      {"unknown stop reason",
       frames({{FRAME_STOP, std::string(1, 99)}}),
       StreamDecoder::State::Broken,
       "unknown stop reason",
       {}},
      {"more members than the bound",
       frames({{FRAME_BEGIN, at(1, "a")},
               {FRAME_END, at(1)},
               {FRAME_BEGIN, at(1, "b")},
               {FRAME_END, at(1)},
               {FRAME_BEGIN, at(1, "c")},
               {FRAME_END, at(1)},
               {FRAME_BEGIN, at(1, "d")}}),
       StreamDecoder::State::Broken,
       "more members than the bound",
       {"B1:a", "E1", "B1:b", "E1", "B1:c", "E1"}},
      {"a member above its bound",
       frames({{FRAME_BEGIN, at(1, "a")}, {FRAME_DATA, at(1, "1234567")}}),
       StreamDecoder::State::Broken,
       "member bytes above the bound",
       {"B1:a", "A"}},
      {"more bytes than the bound",
       frames({{FRAME_BEGIN, at(1, "a")},
               {FRAME_DATA, at(1, "123456")},
               {FRAME_END, at(1)},
               {FRAME_BEGIN, at(1, "b")},
               {FRAME_DATA, at(1, "12345")}}),
       StreamDecoder::State::Broken,
       "more bytes than the bound",
       {"B1:a", "D1:123456", "E1", "B1:b", "A"}},
  };
  for (const DecoderCase& c : cases) {
    // Whole, and one byte at a time: the same result.
    for (const bool bytewise : {false, true}) {
      Recorder recorder;
      StreamDecoder decoder(small_bounds(), recorder);
      const auto* bytes = reinterpret_cast<const unsigned char*>(c.stream.data());
      if (bytewise)
        for (std::size_t i = 0; i < c.stream.size(); ++i) decoder.feed(bytes + i, 1);
      else
        decoder.feed(bytes, c.stream.size());
      EXPECT_EQ(decoder.state(), c.state) << c.name;
      EXPECT_EQ(decoder.broken(), c.broken) << c.name;
      EXPECT_EQ(recorder.events, c.events) << c.name << (bytewise ? " (bytewise)" : "");
    }
  }
}

TEST(ArchiveDecoder, AStopNamesItsReasonAndDetail) {
  Recorder recorder;
  StreamDecoder decoder(Bounds{}, recorder);
  const std::string stream =
      frames({{FRAME_STOP, std::string(1, static_cast<char>(Reason::Encrypted)) + "a!/b"}}) +
      frames({{FRAME_DONE, std::string("\x10\x27\0\0\0\0\0\0", 8)}});
  decoder.feed(reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
  ASSERT_EQ(decoder.state(), StreamDecoder::State::Done);
  EXPECT_EQ(decoder.stopped(), "encrypted member: a!/b");
  EXPECT_EQ(decoder.cpu_milliseconds(), 10000u);
}

TEST(ArchiveRequest, RoundTripsAndRefusesOtherBytes) {
  Request request;
  request.bounds.max_member_bytes = 12345;
  request.size = 99;
  request.name_hint = "x.tar.gz";
  const auto back = decode_request(encode_request(request));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bounds, request.bounds);
  EXPECT_EQ(back->size, 99u);
  EXPECT_EQ(back->name_hint, "x.tar.gz");
  EXPECT_FALSE(decode_request("PTA1"));
  std::string deep = encode_request(request);
  deep[32] = 9;  // the depth bound past what the reader allows
  EXPECT_FALSE(decode_request(deep));
}

#ifdef PT_HAVE_LIBARCHIVE
// Small containers made here: a ustar archive, a stored zip and a gzip stream.
using Members = std::vector<std::pair<std::string, std::string>>;

std::string octal(uint64_t value, std::size_t width) {
  std::string digits(width - 1, '0');
  for (std::size_t i = width - 1; i-- > 0 && value; value >>= 3)
    digits[i] = char('0' + (value & 7));
  return digits + '\0';
}

std::string ustar(const Members& members) {
  std::string out;
  for (const auto& [name, data] : members) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 8, octal(0644, 8));
    h.replace(108, 8, octal(0, 8));
    h.replace(116, 8, octal(0, 8));
    h.replace(124, 12, octal(data.size(), 12));
    h.replace(136, 12, octal(0, 12));
    h.replace(148, 8, std::string(8, ' '));
    h[156] = '0';
    h.replace(257, 8,
              std::string("ustar\0"
                          "00",
                          8));
    unsigned sum = 0;
    for (const char c : h) sum += static_cast<unsigned char>(c);
    h.replace(148, 8, octal(sum, 7) + " ");
    out += h + data + std::string((512 - data.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

void put16(std::string& s, unsigned v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

std::string zip_stored(const Members& members) {
  std::string out, central;
  for (const auto& [name, data] : members) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    out += "PK\x03\x04";
    for (unsigned v : {20u, 0u, 0u, 0u, 0x21u}) put16(out, v);
    put32(out, crc);
    put32(out, uint32_t(data.size()));
    put32(out, uint32_t(data.size()));
    put16(out, unsigned(name.size()));
    put16(out, 0);
    out += name + data;
    central += "PK\x01\x02";
    for (unsigned v : {20u, 20u, 0u, 0u, 0u, 0x21u}) put16(central, v);
    put32(central, crc);
    put32(central, uint32_t(data.size()));
    put32(central, uint32_t(data.size()));
    for (unsigned v : {unsigned(name.size()), 0u, 0u, 0u, 0u}) put16(central, v);
    put32(central, 0);
    put32(central, offset);
    central += name;
  }
  const uint32_t start = static_cast<uint32_t>(out.size());
  out += central + "PK\x05\x06";
  for (unsigned v : {0u, 0u, unsigned(members.size()), unsigned(members.size())}) put16(out, v);
  put32(out, uint32_t(central.size()));
  put32(out, start);
  put16(out, 0);
  return out;
}

std::string gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class StringSink final : public FrameSink {
 public:
  std::string bytes;
  bool write(std::string_view frames) override {
    bytes.append(frames);
    return true;
  }
};

struct Read {
  std::vector<std::string> events;
  std::optional<std::string> stopped;
  StreamDecoder::State state;
};

Read read_in_process(const std::string& container, const Bounds& bounds,
                     std::string_view hint = "c") {
  MemorySource source(container);
  StringSink sink;
  read_container(source, bounds, hint, sink);
  Recorder recorder;
  StreamDecoder decoder(bounds, recorder);
  decoder.feed(reinterpret_cast<const unsigned char*>(sink.bytes.data()), sink.bytes.size());
  return {recorder.events, decoder.stopped(), decoder.state()};
}

Bounds roomy() {
  Bounds b;
  b.max_member_bytes = 1 << 20;
  return b;
}

TEST(ArchiveReader, StreamsMembersInArchiveOrderAndNestedContainersTwice) {
  const std::string inner = gzip(ustar({{"d/x.txt", "inner text"}}));
  const std::string outer = zip_stored({{"b.txt", "bee"}, {"in.tgz", inner}, {"a.txt", "ay"}});
  const Read read = read_in_process(outer, roomy());
  ASSERT_EQ(read.state, StreamDecoder::State::Done);
  EXPECT_FALSE(read.stopped);
  // The nested container's bytes reach the scanner as a member too (its digest can match).
  const std::vector<std::string> expected = {
      "B1:b.txt",      "D1:bee", "E1", "B1:in.tgz", "D1:" + inner, "B2:d/x.txt",
      "D2:inner text", "E2",     "E1", "B1:a.txt",  "D1:ay",       "E1"};
  EXPECT_EQ(read.events, expected);
}

TEST(ArchiveReader, StopsAtEachBound) {
  const std::string many = ustar({{"1", "a"}, {"2", "b"}, {"3", "c"}});
  Bounds members = roomy();
  members.max_members = 2;
  EXPECT_EQ(read_in_process(many, members).stopped, "too many members");

  Bounds bytes = roomy();
  bytes.max_total_bytes = 2;
  EXPECT_EQ(read_in_process(many, bytes).stopped, "too many uncompressed bytes: 3");

  Bounds member = roomy();
  member.max_member_bytes = 3;
  const std::string big = ustar({{"ok", "abc"}, {"big", "abcd"}});
  EXPECT_EQ(read_in_process(big, member).stopped, "member above the size bound: big");

  const std::string zeros = gzip(ustar({{"z", std::string(32 << 20, '\0')}}));
  Bounds ratio = roomy();
  ratio.max_member_bytes = 64 << 20;
  EXPECT_EQ(read_in_process(zeros, ratio).stopped, "compression ratio above the bound: z");

  std::string nested = gzip(ustar({{"x", "leaf"}}));
  for (int i = 0; i < 3; ++i) nested = zip_stored({{"n" + std::to_string(i), nested}});
  EXPECT_EQ(read_in_process(nested, roomy()).stopped, "containers nested too deep: n2!/n1!/n0");
}

TEST(ArchiveReader, ACompressedStreamIsOneMemberNamedAfterItsFile) {
  const std::string out = gzip("text");
  const Read read = read_in_process(out, roomy(), "dir/notes.TXT.gz");
  EXPECT_EQ(read.events, (std::vector<std::string>{"B1:notes.TXT", "D1:text", "E1"}));
  // Bytes with no format at all are refused, not read as one member.
  EXPECT_EQ(read_in_process(std::string(600, 'x'), roomy()).stopped->rfind("unreadable format", 0),
            0u);
}

#endif  // PT_HAVE_LIBARCHIVE

TEST(ArchiveSignatures, KnowTheLeadingBytesOfEachFormat) {
  std::string tar(512, '\0');
  tar.replace(257, 6, std::string("ustar\0", 6));
  std::string gnu_tar = tar;
  gnu_tar.replace(257, 6, "ustar ");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"PK\x03\x04rest", true},
      {"PK\x05\x06", true},
      {"\x1f\x8b\x08", true},
      {"BZh9", true},
      {"BZh0", false},
      {std::string("\xfd"
                   "7zXZ\0",
                   6),
       true},
      {"\x28\xb5\x2f\xfd", true},
      {tar, true},
      {gnu_tar, true},
      {"PK", false},
      {"plain text", false},
      {std::string(512, 'u'), false},
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(
        looks_like_container(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
        expected)
        << bytes.substr(0, 8);
}

}  // namespace
}  // namespace pellor_tessel::archive
