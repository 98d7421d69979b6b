// Placeholder until this command's subsystem lands: it fails through the unexpected-failure
// path rather than print invented output.
#include <stdexcept>

#include "pellor_tessel/cli/cli.hpp"

namespace pellor_tessel::cli {

int _command_quarantine_list(const Args&) {
  throw std::runtime_error("the quarantine list command is not available in this build");
}
int _command_restore(const Args&) {
  throw std::runtime_error("the quarantine restore command is not available in this build");
}

}  // namespace pellor_tessel::cli
