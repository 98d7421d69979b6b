// The strict JSON reader on arbitrary bytes: it either refuses with ParseError or returns a value
// whose canonical form reads back to the same value and the same bytes. With a value budget, a
// document is read the same at exactly the values it holds and refused for its values at one
// fewer; a document refused without a budget is refused with any.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/json.hpp"

using namespace pellor_tessel;

namespace {
std::size_t values_in(const json::Value& value) {
  std::size_t n = 1;
  if (value.is_array())
    for (const json::Value& item : value.as_array()) n += values_in(item);
  if (value.is_object())
    for (const json::Member& member : value.as_object()) n += values_in(member.value);
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  json::Value value;
  try {
    value = json::strict_json_loads(raw);
  } catch (const json::ParseError&) {
    try {
      (void)json::strict_json_loads(raw, size % 64);
    } catch (const json::ParseError&) {
      return 0;
    }
    std::abort();
  }
  const std::size_t values = values_in(value);
  if (!(json::strict_json_loads(raw, values) == value)) std::abort();
  try {
    (void)json::strict_json_loads(raw, values - 1);
    std::abort();
  } catch (const json::TooManyValuesError&) {
  }
  const std::string canonical = json::canonical_json_bytes(value);
  const json::Value again = json::strict_json_loads(canonical);
  if (!(again == value) || json::canonical_json_bytes(again) != canonical) std::abort();
  const json::Value readable = json::strict_json_loads(json::readable_json(value));
  if (!(readable == value)) std::abort();
  return 0;
}
