// Placeholder until this command's subsystem lands: it fails through the unexpected-failure
// path rather than print invented output.
#include <stdexcept>

#include "pellor_tessel/cli/cli.hpp"

namespace pellor_tessel::cli {

int _command_inventory(const Args&) {
  throw std::runtime_error("the inventory command is not available in this build");
}
int _command_runtime_identity(const Args&) {
  throw std::runtime_error("the runtime-identity command is not available in this build");
}
int _command_replacement_readiness(const Args&) {
  throw std::runtime_error("the replacement-readiness command is not available in this build");
}

}  // namespace pellor_tessel::cli
