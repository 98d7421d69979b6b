// Inside the scanner: the members the archive reader streams out of a container are hashed and
// searched here with the same rules as files, one search stream and digest per nesting level.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellor_tessel/archive/protocol.hpp"
#include "pellor_tessel/core/records.hpp"
#include "pellor_tessel/scan/matcher.hpp"

namespace pellor_tessel::scan {

struct InspectionRules;

class MemberMatcher final : public archive::MemberEvents {
 public:
  explicit MemberMatcher(const InspectionRules& rules);
  ~MemberMatcher() override;
  MemberMatcher(const MemberMatcher&) = delete;
  MemberMatcher& operator=(const MemberMatcher&) = delete;

  // Starts on a container: the finding fields it gives member findings, and where they go.
  void start(const FileFinding& container, std::vector<FileFinding>* findings);
  // Members read to their end and matched since start.
  uint64_t members_hashed() const { return hashed_; }

  void begin(unsigned depth, std::string_view name) override;
  void data(unsigned depth, const unsigned char* bytes, std::size_t size) override;
  void end(unsigned depth) override;
  void abandon() override;

 private:
  struct Level {
    std::unique_ptr<LiteralMatcher::Stream> stream;
    EVP_MD_CTX* hash = nullptr;
    std::string name;
    int64_t size = 0;
    bool open = false;
  };

  const InspectionRules& rules_;
  std::array<Level, archive::MAX_DEPTH + 1> levels_;
  FileFinding container_;
  std::vector<FileFinding>* findings_ = nullptr;
  std::vector<uint32_t> literals_;
  std::vector<std::size_t> matched_;
  uint64_t hashed_ = 0;
};

}  // namespace pellor_tessel::scan
