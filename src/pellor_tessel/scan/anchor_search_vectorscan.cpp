/*
 * Runs the anchor search on the Hyperscan API: the constructor compiles the anchors into one
 * block-mode database, make_scratch allocates the working memory that scanning this database
 * needs, and scan forwards matches to the caller's callback. Scans only read the database but
 * write to the scratch, so concurrent scans each need a scratch of their own, made by the same
 * search object. An empty anchor list leaves the database null, and scan then reports nothing.
 */
#include <hs/hs.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "pellor_tessel/scan/anchor_search.hpp"

namespace pellor_tessel::scan {
namespace {

struct DatabaseDeleter {
  void operator()(hs_database_t* db) const { hs_free_database(db); }
};
struct ScratchDeleter {
  void operator()(hs_scratch_t* s) const { hs_free_scratch(s); }
};

class VectorscanScratch final : public AnchorSearch::Scratch {
 public:
  std::unique_ptr<hs_scratch_t, ScratchDeleter> scratch;
};

class VectorscanAnchorSearch final : public AnchorSearch {
 public:
  VectorscanAnchorSearch(const std::vector<std::string_view>& anchors,
                         const std::vector<char>& once) {
    if (!anchors.empty()) compile(anchors, once);
  }

  // Each anchor must be non-empty, because its first byte is read, and `once` needs an entry for
  // each. Pattern i gets id i, which a scan hands back as the anchor number.
  void compile(const std::vector<std::string_view>& anchors, const std::vector<char>& once) {
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    std::vector<unsigned> flags, ids;
    // The literal interface refuses a pattern that begins with a NUL byte; such a set is
    // compiled as escaped expressions instead (same matches, slower to prepare).
    bool leading_nul = false;
    for (const std::string_view anchor : anchors) leading_nul = leading_nul || anchor[0] == '\0';
    std::vector<std::string> escaped;
    // `pointers` will point into these strings; a reallocation would move short ones, whose
    // characters can be stored inside the string object, and leave the pointers dangling.
    if (leading_nul) escaped.reserve(anchors.size());
    for (std::size_t i = 0; i < anchors.size(); ++i) {
      if (leading_nul) {
        static const char HEX[] = "0123456789abcdef";
        std::string& e = escaped.emplace_back();
        // Each byte becomes four characters, 0x2e giving \x2e, so none acts as an operator and the
        // C string contains no NUL.
        for (const char ch : anchors[i]) {
          const auto c = static_cast<unsigned char>(ch);
          e += "\\x";
          e += HEX[c >> 4];
          e += HEX[c & 15];
        }
        pointers.push_back(e.c_str());
      } else {
        pointers.push_back(anchors[i].data());
      }
      lengths.push_back(anchors[i].size());
      flags.push_back(once[i] ? HS_FLAG_SINGLEMATCH : 0);
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    const auto count = static_cast<unsigned>(pointers.size());
    // Only the literal call takes lengths; the expression call relies on the terminating NUL.
    const hs_error_t rc = leading_nul ? hs_compile_multi(pointers.data(), flags.data(), ids.data(),
                                                         count, HS_MODE_BLOCK, nullptr, &db, &error)
                                      : hs_compile_lit_multi(pointers.data(), flags.data(),
                                                             ids.data(), lengths.data(), count,
                                                             HS_MODE_BLOCK, nullptr, &db, &error);
    if (rc != HS_SUCCESS) {
      // The text belongs to the error object, so it is copied before that is freed.
      const std::string message = error && error->message ? error->message : "unknown error";
      hs_free_compile_error(error);
      throw std::runtime_error("cannot prepare the literal rules: " + message);
    }
    database_.reset(db);
  }

  std::unique_ptr<Scratch> make_scratch() const override {
    auto s = std::make_unique<VectorscanScratch>();
    if (database_) {
      hs_scratch_t* scratch = nullptr;
      if (hs_alloc_scratch(database_.get(), &scratch) != HS_SUCCESS)
        throw std::runtime_error("cannot allocate the literal search space");
      s->scratch.reset(scratch);
    }
    return s;
  }

  void scan(const unsigned char* data, std::size_t n, Scratch& scratch, AnchorCallback on_hit,
            void* context) const override {
    if (!database_ || n == 0) return;
    // hs_scan takes the length as unsigned int; the cast below would cut a larger one short.
    if (n > UINT32_MAX) throw std::runtime_error("literal search window too large");
    struct Forward {
      AnchorCallback on_hit;
      void* context;
    } forward{on_hit, context};
    // Without captures it converts to the C callback type, so its state comes through `raw`. A
    // nonzero return ends the scan; SkipShorter goes on like Continue.
    auto callback = [](unsigned int id, unsigned long long, unsigned long long to, unsigned int,
                       void* raw) -> int {
      auto& f = *static_cast<Forward*>(raw);
      return f.on_hit(id, static_cast<std::size_t>(to), f.context) == AnchorHit::Stop ? 1 : 0;
    };
    const hs_error_t rc =
        hs_scan(database_.get(), reinterpret_cast<const char*>(data), static_cast<unsigned>(n), 0,
                static_cast<VectorscanScratch&>(scratch).scratch.get(), callback, &forward);
    // A stop requested by the callback comes back as HS_SCAN_TERMINATED, which is a normal end.
    if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED)
      throw std::runtime_error("literal search failed");
  }

 private:
  std::unique_ptr<hs_database_t, DatabaseDeleter> database_;
};

}  // namespace

std::unique_ptr<AnchorSearch> make_accelerated_anchor_search(
    const std::vector<std::string_view>& anchors, const std::vector<char>& once) {
  return std::make_unique<VectorscanAnchorSearch>(anchors, once);
}

std::string accelerated_engine_name() {
  return "vectorscan";
}

}  // namespace pellor_tessel::scan
