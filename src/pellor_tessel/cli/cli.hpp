// The command line's entry point: program identity, exit codes, the failure contract, and the
// small services every command handler uses.
#pragma once

#include <string>
#include <vector>

#include "pellor_tessel/cli/options.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/version.hpp"

namespace pellor_tessel::cli {

inline constexpr const char* VERSION = PROGRAM_VERSION;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FINDINGS = 1;
inline constexpr int EXIT_INCOMPLETE = 2;
inline constexpr int EXIT_INTERRUPTED = 130;

// The program name for an invocation path: "ambrel" or "pellor-tessel".
std::string program_name(const std::string& invoked_path);

// Parses the main program's arguments (without the program path). Throws UsageError or
// EarlyExit.
ParsedArguments parse_arguments(const std::vector<std::string>& arguments, const std::string& prog);

// Parses, dispatches and applies the failure contract; returns the exit code.
int main(const std::vector<std::string>& arguments, const std::string& invoked_path);
// Process entry: installs interrupt handling and runs main on the process arguments.
int entrypoint(int argc, char** argv);

// Absolute state directory of a command (--state-dir, else the default; "~" expanded).
std::string state_dir(const GlobalOptions& global);
// Keyring path of a command.
std::string keyring_path(const GlobalOptions& global, const std::string& state_dir);
// Prints one readable JSON document and a line feed on standard output.
void emit_json(const json::Value& value);

}  // namespace pellor_tessel::cli
