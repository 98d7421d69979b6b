// The two built-in rules (the standard anti-virus test file, by its bytes and by its digest).
#pragma once

#include <vector>

#include "pellor_tessel/core/records.hpp"

namespace pellor_tessel::scan {

// The two built-in rules, literal first, as a new sequence.
std::vector<Rule> builtin_rules();

}  // namespace pellor_tessel::scan
