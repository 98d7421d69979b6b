// The argument grammar shared by every program of the system: a command tree declared as data,
// parsed in the long-standing style of Python-like parsers (unambiguous prefixes of long options,
// --opt=value, global options only before the subcommand, usage text plus one error line on any
// usage error), and the help and usage texts drawn from the same tables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellor_tessel::cli {

class ParsedArguments;

enum class OptionKind { Flag, Value, Help, Version };

// One option of a command. A validator throws std::invalid_argument with the reason shown
// after "argument --name: ".
struct OptionSpec {
  std::vector<std::string> names;  // long names; the first is the canonical one
  OptionKind kind = OptionKind::Value;
  std::string metavar;
  std::string help;
  bool hidden = false;      // parsed, but left out of usage and help
  bool repeatable = false;  // every occurrence is kept (otherwise the last one wins)
  bool required = false;
  std::vector<std::string> choices;
  std::function<void(const std::string&)> validate;
};

struct PositionalSpec {
  std::string name;
  bool many = false;  // any number, or exactly one
  std::string help;
};

// One command of the tree. A command with subcommands requires one of them; a leaf runs.
struct CommandSpec {
  std::string name;
  std::string help;         // one line, shown in the parent's list of subcommands
  std::string description;  // shown at the top of the command's own help (else help)
  std::string epilog;       // shown at the end of the command's own help
  std::vector<OptionSpec> options;
  std::vector<PositionalSpec> positionals;
  std::vector<CommandSpec> subcommands;
  std::string subcommand_dest = "command";  // how a missing or wrong subcommand is named
  // Options of which exactly one must be given (canonical names).
  std::vector<std::string> one_required;
  std::function<int(const ParsedArguments&)> run;
};

// A usage error: printed as the usage text, then "{prog}: error: {message}"; exit code 2.
struct UsageError {
  std::string usage;    // usage text of the command concerned
  std::string prog;     // "pellor-tessel" or "pellor-tessel check"
  std::string message;  // the error line after "{prog}: error: "
};

// Parsing ended without a command to run: help or version text for standard output, exit 0.
struct EarlyExit {
  std::string text;
};

// What one command line asked for: the chosen commands, the option values by canonical name
// and the positional values by name.
class ParsedArguments {
 public:
  // Names of the chosen commands from the top: {"quarantine", "restore"}.
  const std::vector<std::string>& commands() const { return commands_; }
  // The chosen leaf command (its run function, name and texts).
  const CommandSpec& leaf() const { return *leaf_; }
  // The program name and chosen commands, as usage errors name them ("pellor-tessel check").
  const std::string& prog() const { return prog_; }

  bool has(const std::string& option) const { return values_.count(option) != 0; }
  // The last value given for an option, if any.
  std::optional<std::string> value(const std::string& option) const;
  // Every value given for a repeatable option, in command-line order.
  std::vector<std::string> values(const std::string& option) const;
  // The values of a positional argument.
  std::vector<std::string> positional(const std::string& name) const;
  // For each value of a positional argument, the canonical name of the option whose value
  // stood right before it on the command line ("" when none did): "--exclude" for "b" in
  // "--exclude a b".
  std::vector<std::string> options_before(const std::string& name) const;

  // A usage error about this command line found after parsing (the same form as the parser's).
  UsageError usage_error(const std::string& message) const;

 private:
  friend class Parser;
  friend ParsedArguments parse_command_line(const CommandSpec&, const std::vector<std::string>&,
                                            const std::string&);
  std::vector<std::string> commands_;
  const CommandSpec* leaf_ = nullptr;
  std::string prog_;
  std::string usage_;
  std::map<std::string, std::vector<std::string>> values_;
  std::map<std::string, std::vector<std::string>> positionals_;
  std::map<std::string, std::vector<std::string>> after_value_;
};

// Parses arguments (without the program path) against a tree. Throws UsageError or EarlyExit.
ParsedArguments parse_command_line(const CommandSpec& root, const std::vector<std::string>& args,
                                   const std::string& prog);

// The usage line(s) and the full help of one command, as printed by the parser.
std::string usage_text(const CommandSpec& command, const std::string& prog);
std::string help_text(const CommandSpec& command, const std::string& prog);

// Option validators. Each returns the value or throws std::invalid_argument with "must be an
// integer", "must be a number" or "must be greater than zero".
int64_t positive_integer(const std::string& text);
double positive_float(const std::string& text);
// Any decimal number, NaN and infinities included.
double any_float(const std::string& text);
// A positive byte count: an integer with an optional binary suffix K, M, G or T (also KiB ...),
// so "64M" is 67108864. Values beyond int64 are kept at its maximum for later range tests.
int64_t byte_size(const std::string& text);

// Option builders for the tables.
OptionSpec help_option();
OptionSpec flag_option(std::string name, std::string help);
OptionSpec value_option(std::string name, std::string metavar, std::string help,
                        std::function<void(const std::string&)> validate = {});

}  // namespace pellor_tessel::cli
