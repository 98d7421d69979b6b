// Commands whose subsystems have not landed yet fail through the unexpected-failure path
// rather than print invented output. Each stub disappears when its command's unit lands.
#include <stdexcept>

#include "pellor_tessel/cli/cli.hpp"

namespace pellor_tessel::cli {
namespace {
[[noreturn]] void not_available(const char* command) {
  throw std::runtime_error(std::string("the ") + command + " command is not available in this build");
}
}  // namespace

int _command_check(const Args&) { not_available("check"); }
int _command_watch(const Args&) { not_available("watch"); }
int _command_update(const Args&) { not_available("update"); }
int _command_status(const Args&) { not_available("status"); }
int _command_quarantine_list(const Args&) { not_available("quarantine list"); }
int _command_restore(const Args&) { not_available("quarantine restore"); }
int _command_inventory(const Args&) { not_available("inventory"); }
int _command_runtime_identity(const Args&) { not_available("runtime-identity"); }
int _command_replacement_readiness(const Args&) { not_available("replacement-readiness"); }

}  // namespace pellor_tessel::cli
