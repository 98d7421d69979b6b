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

// The product release Windows is known by for its version numbers: "11" for 10.0 from build
// 22000 on, "10", "8.1", "8", "7", "Vista"; "major.minor" for any other pair.
std::string windows_release_name(unsigned long major, unsigned long minor, unsigned long build);

}  // namespace pellor_tessel::platform
