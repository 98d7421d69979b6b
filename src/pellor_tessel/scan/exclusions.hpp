// Stand-in until the walk's exclusions land: same interface, nothing excluded.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellor_tessel::scan {

class ExclusionSet {
 public:
  static ExclusionSet compile(const std::vector<std::string>& patterns) {
    ExclusionSet set;
    for (const auto& p : patterns) {
      if (p.empty()) throw std::invalid_argument("empty exclusion pattern");
      if (p.find("[") != std::string::npos && p.find("]") == std::string::npos)
        throw std::invalid_argument("unterminated [ in exclusion pattern: " + p);
    }
    set.patterns_ = patterns;
    return set;
  }
  bool excluded(std::string_view, bool) const { return false; }
  bool empty() const { return patterns_.empty(); }

 private:
  std::vector<std::string> patterns_;
};

}  // namespace pellor_tessel::scan
