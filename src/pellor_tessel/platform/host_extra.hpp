// Host facts that only some platforms have: the macOS product version and the Windows
// registry's CurrentVersion key. Elsewhere they report absence.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace pellor_tessel::platform {

// macOS product version ("14.4.1") and architecture; absent elsewhere.
struct MacVersion {
  std::string release;
  std::string dev_stage;
  std::string non_release;
  std::string machine;
};
std::optional<MacVersion> macos_version();

// Values read from HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion (64-bit view):
// strings as text, DWORDs as integers; values that are missing or unreadable are left out.
struct RegistryRead {
  std::map<std::string, std::variant<std::string, long long>> values;
  std::optional<std::string> open_error;  // the system's description when the key cannot be opened
};
RegistryRead read_windows_current_version();

}  // namespace pellor_tessel::platform
