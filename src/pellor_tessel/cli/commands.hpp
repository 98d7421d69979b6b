// The handlers of the main program's commands, one per command (each in its own unit). Each
// returns the exit code and lets the program's errors travel to the entry point.
#pragma once

#include "pellor_tessel/cli/options.hpp"

namespace pellor_tessel::cli {

int command_check(const GlobalOptions& global, const CheckOptions& options);
int command_watch(const GlobalOptions& global, const WatchOptions& options);
int command_update(const GlobalOptions& global, const UpdateOptions& options);
int command_status(const GlobalOptions& global, bool json);
int command_rules(const GlobalOptions& global, bool json);
int command_inventory(bool json);
int command_runtime_identity(bool json);
int command_replacement_readiness(const ReadinessOptions& options);
int command_quarantine_list(const GlobalOptions& global, bool json);
int command_restore(const GlobalOptions& global, const RestoreOptions& options);
int command_quarantine_delete(const GlobalOptions& global, const DeleteOptions& options);

}  // namespace pellor_tessel::cli
