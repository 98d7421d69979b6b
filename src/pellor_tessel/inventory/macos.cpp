/*
 * Describes macOS from the version that the injected reader returns, falling back to general host
 * facts for the architecture. An absent version still yields a complete block.
 */
#include <utility>

#include "pellor_tessel/inventory/inventory.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::inventory {

MacOSInventoryAdapter::MacOSInventoryAdapter(VersionReader reader) : reader_(std::move(reader)) {
  adapter_name = "macos";
  supported = true;
}

json::Value MacOSInventoryAdapter::platform_details() const {
  const auto v = reader_();
  const std::string release = v ? v->release : "";
  std::string architecture = v ? v->machine : "";
  // Covers both an absent version and one without a machine name.
  if (architecture.empty()) architecture = platform::host_info().machine;
  // A missing release reads "unknown" in product_version but stays empty in version_components,
  // which keeps three entries in either case: "14.4.1" gives "14.4.1", "", "".
  return json::Value{{"product", "macOS"},
                     {"product_version", release.empty() ? "unknown" : release},
                     {"version_components", json::Array{v ? v->release : "", v ? v->dev_stage : "",
                                                        v ? v->non_release : ""}},
                     {"architecture", architecture}};
}

std::vector<std::string> MacOSInventoryAdapter::observations() const {
  return {
      "macOS product and architecture information came from the engine's platform interfaces.",
      "System Integrity Protection, Gatekeeper, and XProtect status are not asserted by this MVP."};
}

}  // namespace pellor_tessel::inventory
