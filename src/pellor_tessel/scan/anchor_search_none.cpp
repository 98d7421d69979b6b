// Builds without a faster literal engine use the portable one alone.
#include "pellor_tessel/scan/anchor_search.hpp"

namespace pellor_tessel::scan {

std::unique_ptr<AnchorSearch> make_accelerated_anchor_search(const std::vector<std::string_view>&,
                                                             const std::vector<char>&) {
  return nullptr;
}

std::string accelerated_engine_name() {
  return "";
}

}  // namespace pellor_tessel::scan
