// Read-only, point-in-time description of the host: host block, platform block from one
// adapter per desktop platform, fixed observations and limitations. Collecting never fails.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/platform/host_extra.hpp"

namespace pellor_tessel::inventory {

class BaseInventoryAdapter {
 public:
  BaseInventoryAdapter() = default;
  virtual ~BaseInventoryAdapter() = default;
  std::string adapter_name = "generic";
  bool supported = false;
  // The platform block (the base has none).
  virtual json::Value platform_details() const;
  virtual std::vector<std::string> observations() const;
  // The inventory document.
  json::Value collect() const;
};

class LinuxInventoryAdapter : public BaseInventoryAdapter {
 public:
  // root prefixes the absolute paths read (tests point it at a fake tree); "" is the host.
  explicit LinuxInventoryAdapter(std::string root = "");
  json::Value platform_details() const override;
  std::vector<std::string> observations() const override;

 private:
  std::string root_;
};

class MacOSInventoryAdapter : public BaseInventoryAdapter {
 public:
  using VersionReader = std::function<std::optional<platform::MacVersion>()>;
  // The reader is a seam for tests; the default asks the host.
  explicit MacOSInventoryAdapter(VersionReader reader = platform::macos_version);
  json::Value platform_details() const override;
  std::vector<std::string> observations() const override;

 private:
  VersionReader reader_;
};

class WindowsInventoryAdapter : public BaseInventoryAdapter {
 public:
  using RegistryReader = std::function<platform::RegistryRead()>;
  // The reader and host version are seams for tests; defaults read the host.
  explicit WindowsInventoryAdapter(RegistryReader reader = platform::read_windows_current_version,
                                   std::optional<std::string> host_version = std::nullopt);
  json::Value platform_details() const override;
  std::vector<std::string> observations() const override;

 private:
  RegistryReader reader_;
  std::optional<std::string> host_version_;
};

// The adapter for a system name ("Windows", "Darwin", "Linux"; others give the base).
std::unique_ptr<BaseInventoryAdapter> select_adapter(const std::optional<std::string>& system = {});
// collect() of the host's adapter.
json::Value collect_inventory();

// os-release parsing: keys and cleaned values, later lines replacing earlier ones.
std::map<std::string, std::string> parse_os_release(const std::string& text);
// Reads at most 65536 bytes of a small text file; empty text when unreadable or larger.
std::string read_small_text(const std::string& path);
// Windows build number: CurrentBuildNumber when read (no fallback if it does not parse),
// else the last dot-separated component of the host version.
std::optional<long long> windows_build_number(const std::optional<std::string>& current_build,
                                              const std::string& host_version);
// "Windows 11", "Windows 10" or "Windows (version unknown)".
std::string windows_product(std::optional<long long> build);

}  // namespace pellor_tessel::inventory
