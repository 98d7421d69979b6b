/*
 * Turns a container into a stream of frames, using libarchive. read_container drives one
 * ContainerReader, whose level() pulls input from a Source through callbacks and walks the
 * members. A MemberSource sends a member's bytes on and, if their head looks like a container,
 * also feeds them to a nested level(). All depths share the reader's counters, name chain and
 * pending frames. A stop queues its frame and unwinds with Stopped; inside a libarchive callback
 * it becomes -1, so the stopped flag is tested after calls that may read.
 */
#include "pellor_tessel/archive/reader.hpp"

#ifdef PT_HAVE_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "pellor_tessel/platform/helper_process.hpp"

namespace pellor_tessel::archive {
namespace {

constexpr std::size_t BLOCK_BYTES = 64 * 1024;
bool starts_with(const unsigned char* bytes, std::size_t size, std::string_view magic) {
  return size >= magic.size() && std::memcmp(bytes, magic.data(), magic.size()) == 0;
}

#ifdef PT_HAVE_LIBARCHIVE
// Frames are written to the parent in pieces of about this size.
constexpr std::size_t FLUSH_BYTES = 256 * 1024;
// The compression ratio is judged only past this many uncompressed bytes, and with this much
// compressed input taken as read already (blocks are read ahead), so small members of very
// repetitive text are not stopped.
constexpr uint64_t RATIO_FLOOR_BYTES = 1 << 20;
constexpr uint64_t RATIO_SLACK_BYTES = 2 * BLOCK_BYTES;

// The member name of a compressed stream that names none: its container's name without the
// compression suffix ("notes.txt.gz" holds "notes.txt", "a.tgz" holds "a.tar").
std::string stream_name(std::string_view hint) {
  const auto slash = hint.find_last_of("/\\");
  if (slash != std::string_view::npos) hint.remove_prefix(slash + 1);
  struct Suffix {
    std::string_view ending, replacement;
  };
  static constexpr Suffix SUFFIXES[] = {
      {".tgz", ".tar"}, {".tbz2", ".tar"}, {".tbz", ".tar"}, {".txz", ".tar"}, {".tzst", ".tar"},
      {".gz", ""},      {".bz2", ""},      {".xz", ""},      {".zst", ""},     {".zstd", ""}};
  for (const Suffix& s : SUFFIXES) {
    // Strictly longer, so a file called just ".gz" keeps its name instead of ending up empty.
    // "Logs.TGZ" matches whatever its case and gives "Logs.tar".
    if (hint.size() > s.ending.size()) {
      std::string_view end = hint.substr(hint.size() - s.ending.size());
      bool same = true;
      for (std::size_t i = 0; i < end.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(end[i])) != s.ending[i]) same = false;
      if (same) {
        std::string name(hint.substr(0, hint.size() - s.ending.size()));
        name += s.replacement;
        return name;
      }
    }
  }
  return hint.empty() ? std::string("data") : std::string(hint);
}

struct Stopped {};  // unwinds the reading once a stop frame is written

class ContainerReader;

// The bytes of a member that is itself a container: read from the outer archive, each block
// sent to the parent as the member's bytes and then handed to the inner reader.
class MemberSource final : public Source {
 public:
  MemberSource(ContainerReader& reader, struct archive* outer, unsigned depth,
               const Source& level_source)
      : reader_(reader),
        outer_(outer),
        depth_(depth),
        level_source_(level_source),
        level_start_(level_source.consumed) {}
  long long read(const void** block) override;
  // Reads up to n more bytes into the peek buffer; what it holds.
  std::string_view peek(std::size_t n);
  // Reads and sends the rest of the member.
  void drain();
  uint64_t out() const { return out_; }

 private:
  // One block from the outer archive, sent on; empty at the end.
  std::string_view fetch();

  ContainerReader& reader_;
  struct archive* outer_;
  unsigned depth_;
  const Source& level_source_;
  // level_source_.consumed when the member began. If it was 65536 then and is 196608 now, the
  // ratio check charges the member with 131072 bytes of compressed input.
  uint64_t level_start_;
  uint64_t out_ = 0;
  std::string block_;
  std::string peeked_;
  bool peek_given_ = false;
  bool ended_ = false;
};

class ContainerReader {
 public:
  ContainerReader(const Bounds& bounds, FrameSink& out, long long container_size)
      : bounds_(bounds), out_(out), container_size_(container_size) {}

  void run(Source& source, std::string_view hint) {
    try {
      level(source, 1, hint);
    } catch (const Stopped&) {
    } catch (const std::bad_alloc&) {
      stop(Reason::Failed, "out of memory");
    } catch (const std::exception& e) {
      stop(Reason::Failed, e.what());
    }
  }

  // Call after run(): frames may still be pending then, and the done frame goes after them. Throws
  // Stopped if the sink refuses the write.
  void finish() {
    append_done(pending_, platform::process_cpu_milliseconds());
    flush();
  }

  // Only the first reason is written; a later call finds stopped_ set and just unwinds. The frame
  // waits in pending_ until a flush.
  [[noreturn]] void stop(Reason reason, const std::string& detail) {
    if (!stopped_) {
      stopped_ = true;
      append_stop(pending_, reason, detail);
    }
    throw Stopped{};
  }

  // Sends n bytes of the member open at `depth`, after checking the bounds; `member_out` is the
  // member's count including these bytes, `compressed` the input its level read meanwhile.
  void member_bytes(unsigned depth, const char* bytes, std::size_t n, uint64_t member_out,
                    uint64_t compressed) {
    // Nested data counts at each depth: 1000 bytes of an inner zip that unpack to 5000 add 6000 in
    // all. The bounds are tested before anything is queued, so a block that breaks one is not
    // sent.
    total_ += n;
    if (total_ > bounds_.max_total_bytes) stop(Reason::TooManyBytes, chain());
    if (member_out > bounds_.max_member_bytes) stop(Reason::MemberTooLarge, chain());
    const uint64_t ratio = bounds_.max_ratio;
    // With a max_ratio of 100, a member at 20,000,000 bytes gives 200,000, which is too much
    // unless at least 68,928 compressed bytes were read (200,000 less the slack of 131,072).
    if (member_out > RATIO_FLOOR_BYTES && member_out / ratio > compressed + RATIO_SLACK_BYTES)
      stop(Reason::RatioExceeded, chain());
    // Weighs all output against the container's own size, which catches growth spread over many
    // members. An unknown size of -1 skips this test, and must, since the cast would make it a
    // huge number.
    if (container_size_ >= 0 && total_ > RATIO_FLOOR_BYTES &&
        total_ / ratio > static_cast<uint64_t>(container_size_) + RATIO_SLACK_BYTES)
      stop(Reason::RatioExceeded, "the container as a whole");
    while (n > 0) {
      const std::size_t piece = std::min(n, MAX_DATA_BYTES);
      append_frame_header(pending_, FRAME_DATA, piece + 1);
      pending_.push_back(static_cast<char>(depth));
      pending_.append(bytes, piece);
      bytes += piece;
      n -= piece;
      if (pending_.size() >= FLUSH_BYTES) flush();
    }
  }

 private:
  void flush() {
    if (pending_.empty()) return;
    if (!out_.write(pending_)) throw Stopped{};
    pending_.clear();
  }

  // Joins the open members from the outside in: "b.txt" inside the member "a.zip" gives
  // "a.zip!/b.txt". The outermost container is not named, so the text is empty while no member is
  // open.
  std::string chain() const {
    std::string text;
    for (const auto& name : names_) {
      if (!text.empty()) text += "!/";
      text += name;
    }
    return text;
  }

  static std::string error_of(struct archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
  }

  // Reads one container whose members lie `depth` levels deep.
  void level(Source& source, unsigned depth, std::string_view hint) {
    struct archive* a = archive_read_new();
    if (a == nullptr) throw std::bad_alloc();
    struct Guard {
      struct archive* a;
      ~Guard() { archive_read_free(a); }
    } guard{a};
    archive_read_support_format_zip(a);
    archive_read_support_format_tar(a);
    // The raw format takes a lone compressed stream, such as a .gz of one file, as a single
    // member. It also accepts unrecognised data, which the filter count test below turns away.
    archive_read_support_format_raw(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_zstd(a);
    archive_read_set_callback_data(a, &source);
    archive_read_set_read_callback(
        a, [](struct archive*, void* data, const void** block) -> la_ssize_t {
          return static_cast<la_ssize_t>(static_cast<Source*>(data)->read(block));
        });
    // A seekable source lets libarchive use the central directory at a zip's end. A nested
    // MemberSource cannot seek, so a zip inside it is read front to back.
    if (source.seekable())
      archive_read_set_seek_callback(
          a, [](struct archive*, void* data, la_int64_t offset, int whence) -> la_int64_t {
            return static_cast<Source*>(data)->seek(offset, whence);
          });
    if (archive_read_open1(a) != ARCHIVE_OK) {
      // A stop raised in MemberSource::read arrives here as a mere open failure. Its frame is
      // already queued, so the unwinding resumes instead of reporting damage.
      if (stopped_) throw Stopped{};
      // The leading bytes named a format: one that still does not open is damaged, unless
      // libarchive knows no such format at all.
      const bool unknown = error_of(a).rfind("Unrecognized archive format", 0) == 0;
      stop(unknown ? Reason::Unsupported : Reason::Damaged, with_chain(error_of(a)));
    }
    while (true) {
      struct archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a, &entry);
      if (stopped_) throw Stopped{};
      if (r == ARCHIVE_EOF) break;
      // ARCHIVE_WARN is -20 and ARCHIVE_FAILED -25, so a warning goes on while a failure or fatal
      // error stops the reading.
      if (r < ARCHIVE_WARN) stop(Reason::Damaged, with_chain(error_of(a)));
      // The count includes libarchive's own pass-through filter, so 1 means that nothing was
      // decompressed.
      if (archive_format(a) == ARCHIVE_FORMAT_RAW && archive_filter_count(a) <= 1)
        stop(Reason::Unsupported, with_chain("no archive or compression format recognised"));
      // Counted over all depths and before the type test, so directories and links use up the
      // bound too. With max_members at 3, the fourth entry stops the reading.
      if (++members_ > bounds_.max_members) stop(Reason::TooManyMembers, chain());
      if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
        continue;
      std::string name;
      if (archive_format(a) == ARCHIVE_FORMAT_RAW) {
        name = stream_name(hint);
      } else {
        const char* path = archive_entry_pathname_utf8(entry);
        if (path == nullptr) path = archive_entry_pathname(entry);
        name = path ? path : "";
      }
      if (name.size() > MAX_NAME_BYTES) name.resize(MAX_NAME_BYTES);
      // Pushed before the checks that follow, so that chain() names this member in their stop
      // frames.
      names_.push_back(name);
      if (archive_entry_is_encrypted(entry)) stop(Reason::Encrypted, chain());
      // A declared size over the bound stops before any data is read; a negative one counts as 0.
      // Members that declare no size, or too small a one, are held by member_bytes.
      if (archive_entry_size_is_set(entry) &&
          static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) >
              bounds_.max_member_bytes)
        stop(Reason::MemberTooLarge, chain());
      member(a, source, depth, name);
      names_.pop_back();
    }
  }

  std::string with_chain(const std::string& error) const {
    const std::string where = chain();
    return where.empty() ? error : where + ": " + error;
  }

  // Frames of nested members fall between this member's begin and end frames, mixed with its own
  // data; the depth byte tells whose each one is.
  void member(struct archive* a, const Source& source, unsigned depth, const std::string& name) {
    append_frame_header(pending_, FRAME_BEGIN, name.size() + 1);
    pending_.push_back(static_cast<char>(depth));
    pending_ += name;
    MemberSource bytes(*this, a, depth, source);
    const std::string_view head = bytes.peek(SIGNATURE_BYTES);
    if (looks_like_container(reinterpret_cast<const unsigned char*>(head.data()), head.size())) {
      // With max_depth at 3, a plain file at depth 3 passes while a container there stops the
      // reading.
      if (depth >= bounds_.max_depth) stop(Reason::TooDeep, chain());
      level(bytes, depth + 1, name);
    }
    // The inner reader may finish before the member does, for example when bytes follow the inner
    // archive's end. They still belong to the member and must be sent.
    bytes.drain();
    append_frame_header(pending_, FRAME_END, 1);
    pending_.push_back(static_cast<char>(depth));
  }

  friend class MemberSource;

  const Bounds& bounds_;
  FrameSink& out_;
  long long container_size_;
  std::string pending_;
  std::vector<std::string> names_;
  uint64_t members_ = 0;
  uint64_t total_ = 0;
  bool stopped_ = false;

 public:
  // A data read of the outer archive failed.
  [[noreturn]] void damaged(struct archive* a) { stop(Reason::Damaged, with_chain(error_of(a))); }
  bool stopped() const { return stopped_; }
};

std::string_view MemberSource::fetch() {
  if (ended_) return {};
  block_.resize(BLOCK_BYTES);
  const la_ssize_t n = archive_read_data(outer_, block_.data(), block_.size());
  // Reading outer_ can run the enclosing MemberSource::read, whose stop shows here only as a read
  // error.
  if (reader_.stopped()) throw Stopped{};
  if (n < 0) reader_.damaged(outer_);
  if (n == 0) {
    ended_ = true;
    return {};
  }
  out_ += static_cast<uint64_t>(n);
  reader_.member_bytes(depth_, block_.data(), static_cast<std::size_t>(n), out_,
                       level_source_.consumed - level_start_);
  return std::string_view(block_.data(), static_cast<std::size_t>(n));
}

// Whole blocks are kept, so asking for 512 bytes can give 65536; fewer than n means the member
// ended. fetch() has already sent them on, and read() later replays them to the inner reader.
std::string_view MemberSource::peek(std::size_t n) {
  while (peeked_.size() < n) {
    const std::string_view block = fetch();
    if (block.empty()) break;
    peeked_.append(block);
  }
  return peeked_;
}

long long MemberSource::read(const void** block) {
  // Inside the inner reader's callback: a stop must not unwind through libarchive's C frames.
  try {
    if (!peek_given_) {
      peek_given_ = true;
      if (!peeked_.empty()) {
        *block = peeked_.data();
        consumed += peeked_.size();
        return static_cast<long long>(peeked_.size());
      }
    }
    const std::string_view next = fetch();
    *block = next.data();
    consumed += next.size();
    return static_cast<long long>(next.size());
  } catch (...) {
    return -1;
  }
}

void MemberSource::drain() {
  while (!fetch().empty()) {
  }
}

#endif  // PT_HAVE_LIBARCHIVE

}  // namespace

long long Source::seek(long long, int) {
  return -1;
}

long long MemorySource::read(const void** block) {
  // seek() keeps position_ within the size, so the subtraction cannot wrap. 150,000 bytes come as
  // 65536, 65536 and 18928, then 0 for the end.
  const std::size_t n = std::min(BLOCK_BYTES, bytes_.size() - position_);
  *block = bytes_.data() + position_;
  position_ += n;
  consumed += n;
  return static_cast<long long>(n);
}

long long MemorySource::seek(long long offset, int whence) {
  long long base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<long long>(position_)
                                        : static_cast<long long>(bytes_.size());
  const long long target = base + offset;
  // The end itself is a valid target, where the next read gives 0. In 100 bytes, an offset of -22
  // from the end gives 78.
  if (target < 0 || target > static_cast<long long>(bytes_.size())) return -1;
  position_ = static_cast<std::size_t>(target);
  return target;
}

FileSource::FileSource(int fd, long long size) : fd_(fd), size_(size), buffer_(BLOCK_BYTES, '\0') {}

long long FileSource::read(const void** block) {
  // An exception would have to cross libarchive's C frames, so it becomes the negative result that
  // means a read error.
  try {
    const std::size_t n = platform::read_file_at(fd_, buffer_.data(), buffer_.size(), position_);
    position_ += static_cast<long long>(n);
    consumed += n;
    *block = buffer_.data();
    return static_cast<long long>(n);
  } catch (...) {
    return -1;
  }
}

long long FileSource::seek(long long offset, int whence) {
  const long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : size_;
  // Only an unknown size_ gives a negative base, so seeking from the end is refused then. Unlike
  // in MemorySource, a target past the end is accepted.
  if (base < 0) return -1;
  const long long target = base + offset;
  if (target < 0) return -1;
  position_ = target;
  return target;
}

bool looks_like_container(const unsigned char* bytes, std::size_t size) {
  if (starts_with(bytes, size, "PK\x03\x04") || starts_with(bytes, size, "PK\x05\x06") ||
      starts_with(bytes, size, "PK\x07\x08"))
    return true;
  if (starts_with(bytes, size, "\x1f\x8b")) return true;  // gzip
  if (starts_with(bytes, size, "BZh") && size > 3 && bytes[3] >= '1' && bytes[3] <= '9')
    return true;  // bzip2
  // The explicit length keeps the final NUL in the view, which would otherwise end after five
  // bytes. The literal is split because the 7 would be read as part of the hex escape.
  if (starts_with(bytes, size,
                  std::string_view("\xfd"
                                   "7zXZ\x00",
                                   6)))
    return true;                                                  // xz
  if (starts_with(bytes, size, "\x28\xb5\x2f\xfd")) return true;  // zstd
  // tar: "ustar" at 257, followed by NUL (POSIX) or a blank (GNU).
  return size >= 263 && std::memcmp(bytes + 257, "ustar", 5) == 0 &&
         (bytes[262] == 0 || bytes[262] == ' ');
}

#ifdef PT_HAVE_LIBARCHIVE
void read_container(Source& source, const Bounds& bounds, std::string_view name_hint,
                    FrameSink& out) {
  ContainerReader reader(bounds, out, source.size());
  reader.run(source, name_hint);
  // The sink may refuse this last write too, and then there is nothing more to send.
  try {
    reader.finish();
  } catch (const Stopped&) {
  }
}
#else
void read_container(Source&, const Bounds&, std::string_view, FrameSink& out) {
  std::string frames;
  append_stop(frames, Reason::Unsupported, "this build has no archive reader");
  append_done(frames, 0);
  (void)out.write(frames);
}
#endif

}  // namespace pellor_tessel::archive
