// Placeholder until this command's subsystem lands: it fails through the unexpected-failure
// path rather than print invented output.
#include <stdexcept>

#include "pellor_tessel/cli/cli.hpp"

namespace pellor_tessel::cli {

int _command_status(const Args&) {
  throw std::runtime_error("the status command is not available in this build");
}

}  // namespace pellor_tessel::cli
