// Placeholder until the scanning engine lands.
#include "pellor_tessel/scan/rules.hpp"

#include <stdexcept>

namespace pellor_tessel::scan {

std::vector<Rule> builtin_rules() {
  throw std::runtime_error("the built-in rules are not available in this build");
}

}  // namespace pellor_tessel::scan
