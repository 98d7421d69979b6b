// Placeholder until the quarantine vault lands: every operation refuses.
#include "pellor_tessel/vault/quarantine.hpp"

#include <stdexcept>

namespace pellor_tessel::vault {

json::Value quarantine_finding(const scan::FileFinding&, const std::string&) {
  throw std::runtime_error("quarantine is not available in this build");
}
EntryListing list_entries(const std::string&) {
  throw std::runtime_error("the quarantine listing is not available in this build");
}
json::Value restore_entry(const std::string&, const std::string&, const std::optional<std::string>&) {
  throw std::runtime_error("quarantine restore is not available in this build");
}

}  // namespace pellor_tessel::vault
