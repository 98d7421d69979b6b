// The command line: program identity, exit codes, parsed arguments, the entry point with its
// failure contract, and the small services every command handler uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/version.hpp"

namespace pellor_tessel::cli {

inline constexpr const char* VERSION = PROGRAM_VERSION;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FINDINGS = 1;
inline constexpr int EXIT_INCOMPLETE = 2;
inline constexpr int EXIT_INTERRUPTED = 130;

struct Args;
using Handler = int (*)(const Args&);

// One record per invocation: one field per option of every command, defaults as documented.
struct Args {
  std::string command;             // subcommand as typed ("scan" stays "scan")
  std::string quarantine_command;  // "list" or "restore" under quarantine
  Handler handler = nullptr;

  // Global options.
  std::optional<std::string> state_dir;
  std::optional<std::string> keyring;
  bool debug = false;

  // check / scan / watch / protect.
  std::vector<std::string> paths;
  bool paths_given = false;
  int64_t max_file_bytes = 67108864;
  int64_t chunk_bytes = 1048576;
  bool cross_filesystems = false;
  bool quarantine = false;
  std::optional<std::string> report;
  bool json = false;  // --json, and --json-lines for watch

  // watch / protect.
  std::string backend = "auto";
  double debounce_seconds = 0.75;
  double poll_seconds = 1.0;
  double reconcile_seconds = 60.0;
  std::optional<double> duration_seconds;
  int64_t event_queue_size = 4096;
  double heartbeat_seconds = 30.0;
  std::optional<std::string> health_file;
  std::optional<std::string> event_log;
  int64_t event_log_max_bytes = 4194304;
  int64_t event_log_backups = 3;
  bool quiet = false;

  // update.
  std::optional<std::string> url;
  std::optional<std::string> file;
  double timeout = 15.0;

  // replacement-readiness.
  std::optional<std::string> platform;

  // quarantine restore.
  std::string entry_id;
  std::optional<std::string> destination;
};

// A usage error found while parsing: printed with the parser's usage text, exit code 2.
struct UsageError {
  std::string usage;    // usage text of the parser concerned
  std::string prog;     // "pellor-tessel" or "pellor-tessel check"
  std::string message;  // the error line after "{prog}: error: "
};

// Outcome of parsing when no handler should run: help or version text to print, exit 0.
struct EarlyExit {
  std::string text;
};

// The program name for an invocation path: "ambrel" or "pellor-tessel".
std::string program_name(const std::string& invoked_path);

// Parses arguments (without the program path). Throws UsageError or EarlyExit.
Args parse_arguments(const std::vector<std::string>& arguments, const std::string& prog);

// Option validators: positive integer / positive number, or throw std::invalid_argument with
// "must be an integer", "must be a number" or "must be greater than zero".
int64_t _positive_integer(const std::string& text);
double _positive_float(const std::string& text);
// Any decimal number (--timeout); throws std::invalid_argument("must be a number").
double _any_float(const std::string& text);

// Parses, dispatches and applies the failure contract; returns the exit code.
int main(const std::vector<std::string>& arguments, const std::string& invoked_path);
// Process entry: installs interrupt handling and runs main on the process arguments.
int entrypoint(int argc, char** argv);

// Absolute state directory of a command (--state-dir, else the default; "~" expanded).
std::string _state_dir(const Args& args);
// Keyring path of a command.
std::string _keyring_path(const Args& args, const std::string& state_dir);
// Prints one readable JSON document and a line feed on standard output.
void _emit_json(const json::Value& value);

// Handlers, one per command (built in their own units).
int _command_check(const Args& args);
int _command_watch(const Args& args);
int _command_update(const Args& args);
int _command_status(const Args& args);
int _command_inventory(const Args& args);
int _command_runtime_identity(const Args& args);
int _command_replacement_readiness(const Args& args);
int _command_quarantine_list(const Args& args);
int _command_restore(const Args& args);

}  // namespace pellor_tessel::cli
