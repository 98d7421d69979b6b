// os-release parsing on arbitrary bytes: never crashes, values stay within their bound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/inventory/inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : pellor_tessel::inventory::parse_os_release(text)) {
    if (key.empty() || !pellor_tessel::json::is_valid_utf8(value) || value.size() > 500 * 4)
      std::abort();
  }
  return 0;
}
