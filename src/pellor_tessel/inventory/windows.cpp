/*
 * Describes Windows from one read of the registry values, with the host version as a second source
 * for the build number. The build alone decides the product label, and the registry's own product
 * name is reported beside it. Values that are absent or of an unexpected type become null or
 * "unknown", so a failed read still gives a complete block with the error added.
 */
#include <charconv>

#include "pellor_tessel/inventory/inventory.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::inventory {
namespace {

// A decimal integer with optional surrounding blanks and sign, as the build text is parsed.
std::optional<long long> parse_decimal(std::string text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  const auto e = text.find_last_not_of(" \t\r\n");
  // Blank text must leave here, before the npos positions are used in the substr arithmetic.
  if (b == std::string::npos) return std::nullopt;
  text = text.substr(b, e - b + 1);
  // from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed and fit: " 22631 " gives 22631, while "22631a", a lone "+" and
  // an overflowing number give nothing.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<long long> windows_build_number(const std::optional<std::string>& current_build,
                                              const std::string& host_version) {
  if (current_build) return parse_decimal(*current_build);
  // "10.0.22631" gives 22631; a version without dots is parsed whole, and one ending in a dot
  // gives nothing.
  const auto dot = host_version.find_last_of('.');
  return parse_decimal(dot == std::string::npos ? host_version : host_version.substr(dot + 1));
}

std::string windows_product(std::optional<long long> build) {
  if (!build) return "Windows (version unknown)";
  // The limit is inclusive: 22000 gives Windows 11 and 19045 gives Windows 10. The text in
  // observations() states the same limit and must change with it.
  return *build >= 22000 ? "Windows 11" : "Windows 10";
}

WindowsInventoryAdapter::WindowsInventoryAdapter(RegistryReader reader,
                                                 std::optional<std::string> host_version)
    : reader_(std::move(reader)), host_version_(std::move(host_version)) {
  adapter_name = "windows";
  supported = true;
}

json::Value WindowsInventoryAdapter::platform_details() const {
  const platform::RegistryRead read = reader_();
  // Absent names become null. The variant holds only text or an integer, so the final std::get
  // cannot throw once text is ruled out.
  auto value = [&](const char* name) -> json::Value {
    auto it = read.values.find(name);
    if (it == read.values.end()) return json::Value();
    if (const auto* s = std::get_if<std::string>(&it->second)) return json::Value(*s);
    return json::Value(std::get<long long>(it->second));
  };
  auto text_or_unknown = [&](const char* name) {
    const json::Value v = value(name);
    return v.is_string() ? v : json::Value("unknown");
  };
  // An integer is turned into text so that both registry types pass through the same parser. Any
  // other result leaves this unset, which is what allows the fallback to the host version.
  std::optional<std::string> current_build;
  const json::Value build_value = value("CurrentBuildNumber");
  if (build_value.is_string())
    current_build = build_value.as_string();
  else if (build_value.is_integer())
    current_build = build_value.integer_text();
  const std::string host_version = host_version_ ? *host_version_ : platform::host_info().version;
  const auto build = windows_build_number(current_build, host_version);
  const json::Value product_name = value("ProductName");
  const json::Value ubr = value("UBR");
  json::Value details{
      {"product", windows_product(build)},
      {"edition", text_or_unknown("EditionID")},
      {"display_version", text_or_unknown("DisplayVersion")},
      {"build", build ? json::Value(*build) : json::Value()},
      {"update_build_revision", ubr.is_integer() ? ubr : json::Value()},
      {"registry_product_name", product_name.is_string() ? product_name : json::Value()}};
  // The key appears only when opening failed, and its text is cut to 300 bytes.
  if (read.open_error) details.set("registry_read_error", read.open_error->substr(0, 300));
  return details;
}

std::vector<std::string> WindowsInventoryAdapter::observations() const {
  return {
      "Windows version metadata was read from the CurrentVersion registry key when available.",
      "A build number of 22000 or newer is labelled Windows 11; older Windows 10-family builds are "
      "labelled Windows 10.",
      "Microsoft Defender configuration and health are not asserted by this inventory adapter."};
}

}  // namespace pellor_tessel::inventory
