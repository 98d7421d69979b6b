#include "pellor_tessel/scan/aho_corasick.hpp"
#include "pellor_tessel/scan/anchor_search.hpp"

namespace pellor_tessel::scan {
namespace {

class PortableAnchorSearch final : public AnchorSearch {
 public:
  explicit PortableAnchorSearch(const std::vector<std::string_view>& anchors)
      : automaton_(anchors) {}

  std::unique_ptr<Scratch> make_scratch() const override { return std::make_unique<Scratch>(); }

  void scan(const unsigned char* data, std::size_t n, Scratch&, AnchorCallback on_hit,
            void* context) const override {
    automaton_.run(AhoCorasick::ROOT, data, n, [&](uint32_t anchor, std::size_t end) {
      switch (on_hit(anchor, end, context)) {
        case AnchorHit::Continue:
          return AhoCorasick::Visit::Next;
        case AnchorHit::SkipShorter:
          return AhoCorasick::Visit::Skip;
        case AnchorHit::Stop:
          break;
      }
      return AhoCorasick::Visit::Stop;
    });
  }

 private:
  AhoCorasick automaton_;
};

}  // namespace

std::unique_ptr<AnchorSearch> make_portable_anchor_search(
    const std::vector<std::string_view>& anchors, const std::vector<char>&) {
  // Reporting every occurrence of a once-anchor is allowed; the caller skips what it settled.
  return std::make_unique<PortableAnchorSearch>(anchors);
}

}  // namespace pellor_tessel::scan
