// The strict JSON reader on arbitrary bytes: it either refuses with ParseError or returns a value
// whose canonical form reads back to the same value and the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/json.hpp"

using namespace pellor_tessel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  json::Value value;
  try {
    value = json::strict_json_loads(raw);
  } catch (const json::ParseError&) {
    return 0;
  }
  const std::string canonical = json::canonical_json_bytes(value);
  const json::Value again = json::strict_json_loads(canonical);
  if (!(again == value) || json::canonical_json_bytes(again) != canonical) std::abort();
  const json::Value readable = json::strict_json_loads(json::readable_json(value));
  if (!(readable == value)) std::abort();
  return 0;
}
