/*
 * Maps Windows version numbers to release names without asking the host.
 */
#include "pellor_tessel/platform/host_extra.hpp"

namespace pellor_tessel::platform {

std::string windows_release_name(unsigned long major, unsigned long minor, unsigned long build) {
  if (major == 10 && minor == 0) return build >= 22000 ? "11" : "10";
  if (major == 6) {
    switch (minor) {
      case 3:
        return "8.1";
      case 2:
        return "8";
      case 1:
        return "7";
      case 0:
        return "Vista";
      default:
        break;
    }
  }
  // Unlisted pairs keep their numbers and ignore the build: 5.1 gives "5.1", 10.1 gives "10.1".
  return std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace pellor_tessel::platform
