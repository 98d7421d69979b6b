// Placeholder until the scanning engine lands: construction refuses, so no command can report
// a scan that did not happen.
#include "pellor_tessel/scan/scanner.hpp"

#include <stdexcept>

namespace pellor_tessel::scan {

struct Scanner::Impl {
  std::vector<Rule> rules;
  ScannerConfig config;
};

Scanner::Scanner(std::vector<Rule>, ScannerConfig) {
  throw std::runtime_error("the scanning engine is not available in this build");
}
Scanner::~Scanner() = default;
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;
ScanResult Scanner::scan(const std::vector<std::string>&) const { return {}; }
const std::vector<Rule>& Scanner::rules() const { return impl_->rules; }
const ScannerConfig& Scanner::config() const { return impl_->config; }

}  // namespace pellor_tessel::scan
