/*
 * Assembles the inventory document from host facts, compiler facts and the parts that one platform
 * adapter supplies. A system name selects the adapter, whose constructor has already set its name
 * and support flag. collect() is not virtual and fixes the document's shape; it calls the virtual
 * platform_details() and observations() for what differs by platform, and stores nothing in the
 * adapter.
 */
#include "pellor_tessel/inventory/inventory.hpp"

#include "pellor_tessel/core/time.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::inventory {
namespace {

// Clang is tested first because it also defines __GNUC__; in the other order a Clang build would
// report GCC.
std::string runtime_implementation() {
#if defined(__clang__)
  return "Clang C++";
#elif defined(__GNUC__)
  return "GCC C++";
#elif defined(_MSC_VER)
  return "MSVC C++";
#else
  return "C++";
#endif
}

std::string runtime_version() {
#if defined(__clang__)
  return __clang_version__;
#elif defined(__GNUC__)
  return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

}  // namespace

json::Value BaseInventoryAdapter::platform_details() const {
  return json::Value::object();
}

std::vector<std::string> BaseInventoryAdapter::observations() const {
  return {"No platform-specific inventory adapter is available."};
}

json::Value BaseInventoryAdapter::collect() const {
  const platform::HostInfo host = platform::host_info();
  const std::string collected_at = format_utc();
  // pointer_bits describes this build rather than the machine: 8-byte pointers give 64, and a
  // 32-bit build on a 64-bit host gives 32.
  json::Value host_block{{"hostname", host.hostname.empty() ? "unknown" : host.hostname},
                         {"system", host.system},
                         {"release", host.release},
                         {"version", host.version},
                         {"machine", host.machine},
                         {"runtime_version", runtime_version()},
                         {"runtime_implementation", runtime_implementation()},
                         {"pointer_bits", static_cast<int>(sizeof(void*) * 8)}};
  json::Array observation_list;
  for (auto& o : observations()) observation_list.emplace_back(o);
  return json::Value{
      {"schema", "pellor.tessel.inventory.v1"},
      {"collected_at", collected_at},
      {"adapter", adapter_name},
      {"supported", supported},
      {"read_only", true},
      {"host", std::move(host_block)},
      {"platform", platform_details()},
      {"observations", std::move(observation_list)},
      {"limitations",
       json::Array{"Inventory is a point-in-time, unprivileged, read-only observation.",
                   "It does not prove patch status, compromise state, or security compliance."}}};
}

// Names match exactly, so "linux" or a supplied empty string gives the base adapter; only an
// absent argument asks the host for its name.
std::unique_ptr<BaseInventoryAdapter> select_adapter(const std::optional<std::string>& system) {
  const std::string name = system ? *system : platform::system_name();
  if (name == "Windows") return std::make_unique<WindowsInventoryAdapter>();
  if (name == "Darwin") return std::make_unique<MacOSInventoryAdapter>();
  if (name == "Linux") return std::make_unique<LinuxInventoryAdapter>();
  return std::make_unique<BaseInventoryAdapter>();
}

json::Value collect_inventory() {
  return select_adapter()->collect();
}

}  // namespace pellor_tessel::inventory
