// Multi-literal search over a stream of chunks: which of a fixed set of byte strings occur
// anywhere in the bytes fed so far, found in one pass per chunk for all of them.
//
// Each literal is found through one short anchor taken from it (the whole literal when it is
// short), and every anchor hit is confirmed against the whole literal outward from the anchor.
// Anchors occur only once inside their literal and repeat with a long period, so confirmation
// work stays linear in the bytes searched whatever the input; literals without such a window
// are searched otherwise: runs of one byte value by the length of the runs in the data, other
// repeated patterns by an automaton over their whole bytes. A literal made mostly of a run at
// its start or end (a^k b, b a^k) is searched by a short text that keeps three bytes of the run,
// shared by all such literals, and the rest of the run is counted at each occurrence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pellor_tessel/scan/anchor_search.hpp"

namespace pellor_tessel::scan {

// Immutable after construction; any number of Streams may use it, each on one thread.
class LiteralMatcher {
 public:
  // Prepares the search for the literals (none of them empty; duplicates allowed). Throws
  // std::invalid_argument for an empty literal. `sampling` chooses the anchor search's loop
  // (see anchor_search.hpp); the results are the same.
  explicit LiteralMatcher(std::vector<std::string> literals, Sampling sampling = Sampling::Fastest);
  ~LiteralMatcher();
  LiteralMatcher(LiteralMatcher&&) noexcept;
  LiteralMatcher& operator=(LiteralMatcher&&) noexcept;

  std::size_t count() const;
  // Length of the longest literal (0 without literals).
  std::size_t max_length() const;
  // How many distinct literals are searched without an anchor (see the top of this file).
  std::size_t whole_literal_count() const;
  // Whether the anchor search samples with the wide loop.
  bool wide_sampling() const;

  // The search state of one byte stream (one file). Holds the last max_length() - 1 bytes
  // fed, so an occurrence that straddles chunks is found; memory is chunk_bytes plus that.
  class Stream {
   public:
    Stream(const LiteralMatcher& matcher, std::size_t chunk_bytes);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Starts a new byte stream: nothing fed, nothing matched.
    void reset();
    // Where the next chunk (at most chunk_bytes) is to be read into.
    unsigned char* chunk_buffer();
    std::size_t chunk_capacity() const { return chunk_bytes_; }
    // Searches the n bytes just placed at chunk_buffer(); the buffer is reused afterwards.
    void feed(std::size_t n) {
      search(n);
      advance(n);
    }
    // The two halves of feed: search only reads the buffer, so another thread may read the
    // chunk (to hash it) until advance, which carries the tail over for the next chunk. With a
    // digest (only where Sha256::supported()), search adds the chunk to it, in the same pass
    // where it can (see sha256.hpp).
    void search(std::size_t n, Sha256* digest = nullptr);
    void advance(std::size_t n);
    // Whether literal i occurs in the bytes fed since reset().
    bool matched(std::size_t i) const { return matched_[i] != 0; }
    std::size_t matched_count() const { return matched_count_; }

   private:
    friend class LiteralMatcher;
    const LiteralMatcher* matcher_;
    std::size_t chunk_bytes_;
    std::size_t keep_max_;
    std::size_t tail_ = 0;
    std::unique_ptr<unsigned char[]> buffer_;
    std::vector<char> matched_;  // per literal
    std::vector<char> settled_;  // per searched text: nothing left to find through it
    // Per text that counts runs, the next prefix member and the next suffix member to find.
    std::vector<uint32_t> group_next_;
    std::size_t matched_count_ = 0;
    uint32_t whole_state_ = 0;  // where the whole-literal automaton stands in this stream
    // The run of equal bytes at the end of what was fed (run_length_ 0: none that matters),
    // and per byte value with run literals the first of them (shortest first) not found yet.
    unsigned char run_byte_ = 0;
    uint64_t run_length_ = 0;
    std::vector<uint32_t> run_next_;

    void mark(uint32_t distinct);
    void found(uint32_t text, std::size_t start, std::size_t end, std::size_t size);
    void search_runs(const unsigned char* data, std::size_t n);
  };

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellor_tessel::scan
