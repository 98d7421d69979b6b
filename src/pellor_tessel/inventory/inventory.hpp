// Read-only, point-in-time description of the host: host block, platform block from one
// adapter per desktop platform, fixed observations and limitations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/core/json.hpp"

namespace pellor_tessel::inventory {

class BaseInventoryAdapter {
 public:
  BaseInventoryAdapter() = default;
  virtual ~BaseInventoryAdapter() = default;
  std::string adapter_name = "generic";
  bool supported = false;
  virtual json::Value platform_details() const;
  virtual std::vector<std::string> observations() const;
  // The inventory document. Never fails.
  json::Value collect() const;
};

// The adapter for a system name ("Windows", "Darwin", "Linux"; others give the base).
std::unique_ptr<BaseInventoryAdapter> select_adapter(const std::optional<std::string>& system = {});
// collect() of the host's adapter.
json::Value collect_inventory();

}  // namespace pellor_tessel::inventory
