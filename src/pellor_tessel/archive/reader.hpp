// The reading side, run inside the confined helper: opens a container with libarchive, walks
// its members (and the containers among them, to the depth bound), and writes the frames of the
// protocol. Bounds are kept here first; the scanner checks them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pellor_tessel/archive/protocol.hpp"

namespace pellor_tessel::archive {

// Where a container's bytes come from. Sources hand out blocks; a seekable one also seeks.
class Source {
 public:
  virtual ~Source() = default;
  // The next block of bytes (empty at the end); negative on a read error.
  virtual long long read(const void** block) = 0;
  virtual bool seekable() const { return false; }
  // As lseek: the new offset, or negative.
  virtual long long seek(long long offset, int whence);
  // The whole size when known, else -1.
  virtual long long size() const { return -1; }
  uint64_t consumed = 0;  // bytes handed out
};

// Bytes in memory (tests and the fuzzer).
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  long long read(const void** block) override;
  bool seekable() const override { return true; }
  long long seek(long long offset, int whence) override;
  long long size() const override { return static_cast<long long>(bytes_.size()); }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// An open file, read at offsets (the helper's container), of the size the scanner found.
class FileSource final : public Source {
 public:
  FileSource(int fd, long long size);
  long long read(const void** block) override;
  bool seekable() const override { return true; }
  long long seek(long long offset, int whence) override;
  long long size() const override { return size_; }

 private:
  int fd_;
  long long size_ = -1;
  long long position_ = 0;
  std::string buffer_;
};

// Receives the encoded frames as they are produced; false stops the reading (the parent left).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool write(std::string_view frames) = 0;
};

// Reads the container and writes its frames, up to and including the final 'F' frame.
void read_container(Source& source, const Bounds& bounds, std::string_view name_hint,
                    FrameSink& out);

// Whether the leading bytes of a file (at least the first 512 when it has them) are those of a
// container this reader opens: zip, tar (ustar, pax, GNU), gzip, bzip2, xz or zstd.
bool looks_like_container(const unsigned char* bytes, std::size_t size);
// How many leading bytes looks_like_container wants to see.
inline constexpr std::size_t SIGNATURE_BYTES = 512;

// The helper process's main: `argv` is the program, the hidden argument, the address-space bound
// and the CPU seconds bound. Returns only with the process's exit status.
int helper_main(int argc, char** argv);
// The hidden argument that makes the program the helper.
inline constexpr const char* HELPER_ARGUMENT = "--archive-reader-helper";
// The environment variable of the confinement test: "open:PATH" or "connect:ADDRESS:PORT"
// makes the helper try that instead of reading each container, and report whether it was
// refused; "allocate" tries to take 2 GiB of address space, "crash" makes it die there and
// "garbage" makes it answer with malformed frames.
inline constexpr const char* PROBE_VARIABLE = "PELLOR_TESSEL_ARCHIVE_PROBE";

}  // namespace pellor_tessel::archive
