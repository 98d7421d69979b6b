// The command tree and an argument grammar in the long-standing style of Python-like parsers:
// unambiguous prefixes of long options, --opt=value, usage text plus one error line.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "pellor_tessel/cli/cli.hpp"

namespace pellor_tessel::cli {
namespace {

// Turns a command line into an Args record by walking a tree of command tables, from which the
// usage and help texts are drawn too. build_tree assembles the tables, and each entry carries a
// small function that writes its value into Args. A Parser handles one command level, passes the
// remaining arguments to a child Parser once a subcommand is named, and fills the same Args all
// the way down. Bad input leaves as a UsageError and help or version text as an EarlyExit, so a
// normal return means that a leaf command was chosen. The number converters at the end report bad
// text with std::invalid_argument, which the Parser turns into a usage error.
enum class Kind { Flag, Value, Help, Version };

// The apply function is the only link between an option and its field in Args. Help and Version
// options leave it empty, which is sound because the Parser throws for those kinds before it would
// call apply.
struct OptionDef {
  std::vector<std::string> names;  // long names; the first is the canonical one
  Kind kind = Kind::Value;
  std::string metavar;
  std::string help;  // empty: listed without text
  bool hidden = false;
  std::vector<std::string> choices;
  std::function<void(Args&, const std::string&)> apply;  // may throw std::invalid_argument
};

// An entry with many set consumes all positionals that remain, so a required single positional
// placed after it would be reported as missing.
struct PositionalDef {
  std::string name;
  bool many = false;  // any number (paths) or exactly one (entry_id)
  std::function<void(Args&, const std::string&)> apply;
};

// A command with subcommands may keep a null handler: parsing cannot end there without an error,
// and the chosen child overwrites the handler. The order of options is also their order in usage
// and help.
struct CommandDef {
  std::string name;
  std::string help;
  std::string description;
  std::vector<OptionDef> options;
  std::vector<PositionalDef> positionals;
  std::vector<CommandDef> subcommands;
  std::string subcommand_dest = "command";
  Handler handler = nullptr;
  bool update_source_group = false;  // exactly one of --url / --file
};

// Text made up of whitespace alone becomes empty, which the number converters then refuse. For "
// 64 " the first kept index is 1 and the last is 2, so two characters are copied.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}

// Drops the two leading dashes and turns the rest into a placeholder, so "--max-file-bytes" gives
// "MAX_FILE_BYTES". The name must be at least two characters long, or substr throws.
std::string upper_metavar(const std::string& name) {
  std::string m = name.substr(2);
  for (auto& c : m)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m;
}

// The member pointer is captured by value, so the table entry does not depend on any particular
// Args object. A flag can only set its field to true; repeating it changes nothing.
OptionDef flag(std::string name, std::string help, bool Args::*field, bool hidden = false) {
  OptionDef o;
  o.names = {std::move(name)};
  o.kind = Kind::Flag;
  o.help = std::move(help);
  o.hidden = hidden;
  o.apply = [field](Args& a, const std::string&) { a.*field = true; };
  return o;
}

OptionDef text_option(std::string name, std::string help, std::optional<std::string> Args::*field) {
  OptionDef o;
  // The placeholder has to be made before the next line moves the name away.
  o.metavar = upper_metavar(name);
  o.names = {std::move(name)};
  o.help = std::move(help);
  // The text is stored without any check, so an empty value such as "--report=" sets the field to
  // an empty string rather than leaving it unset.
  o.apply = [field](Args& a, const std::string& v) { a.*field = v; };
  return o;
}

OptionDef int_option(std::string name, std::string help, int64_t Args::*field) {
  OptionDef o;
  o.metavar = upper_metavar(name);
  o.names = {std::move(name)};
  o.help = std::move(help);
  // Conversion runs while the command line is being parsed, so a bad number is reported under the
  // option's name before any handler starts.
  o.apply = [field](Args& a, const std::string& v) { a.*field = _positive_integer(v); };
  return o;
}

OptionDef float_option(std::string name, std::string help, double Args::*field) {
  OptionDef o;
  o.metavar = upper_metavar(name);
  o.names = {std::move(name)};
  o.help = std::move(help);
  o.apply = [field](Args& a, const std::string& v) { a.*field = _positive_float(v); };
  return o;
}

OptionDef help_option() {
  OptionDef o;
  o.names = {"--help"};
  o.kind = Kind::Help;
  o.help = "show this help message and exit";
  return o;
}

// Setting paths_given along with the path lets parse_arguments tell paths that were typed from
// whatever the field held beforehand.
PositionalDef paths_positional() {
  return PositionalDef{"paths", true, [](Args& a, const std::string& v) {
                         a.paths.push_back(v);
                         a.paths_given = true;
                       }};
}

// Callers that add options rely on the order here: help is at index 0 and --json at index 1.
CommandDef json_only(std::string name, std::string help, Handler handler) {
  CommandDef c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.handler = handler;
  c.options = {help_option(), flag("--json", "", &Args::json)};
  return c;
}

// Serves both check and its alias scan with one handler and one set of options. Args::command
// keeps the name that was typed.
CommandDef scan_parser(std::string name, std::string help) {
  CommandDef c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.handler = _command_check;
  c.positionals = {paths_positional()};
  c.options = {
      help_option(),
      int_option("--max-file-bytes", "skip files larger than this many bytes (default: 67108864)",
                 &Args::max_file_bytes),
      int_option("--chunk-bytes", "", &Args::chunk_bytes),
      flag("--cross-filesystems", "allow directory traversal to cross filesystem/device boundaries",
           &Args::cross_filesystems),
      flag("--quarantine", "opt in to removing matched files into recoverable quarantine",
           &Args::quarantine),
      text_option("--report", "atomically write the JSON report to this path", &Args::report),
      flag("--json", "write structured JSON to stdout", &Args::json),
  };
  return c;
}

CommandDef watch_parser(std::string name, std::string help) {
  CommandDef c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.handler = _command_watch;
  c.positionals = {paths_positional()};
  OptionDef backend;
  backend.names = {"--backend"};
  backend.metavar = "{auto,native,polling}";
  backend.help = "prefer native OS events, require them, or deliberately poll";
  backend.choices = {"auto", "native", "polling"};
  backend.apply = [](Args& a, const std::string& v) { a.backend = v; };
  // float_option is used here for the name, placeholder and help text. The field passed to it does
  // not matter, because its setter is replaced next.
  OptionDef duration =
      float_option("--duration-seconds", "stop after this duration; omit to run until interrupted",
                   &Args::debounce_seconds);
  // Without this replacement, --duration-seconds would overwrite the debounce period. It must come
  // before duration is copied into c.options, since later changes would not reach that copy.
  duration.apply = [](Args& a, const std::string& v) { a.duration_seconds = _positive_float(v); };
  OptionDef json_lines =
      flag("--json-lines", "emit newline-delimited structured watch events", &Args::json);
  // Adding the second name at the end keeps --json-lines canonical, so usage shows that name,
  // while both spellings set Args::json.
  json_lines.names.push_back("--json");
  c.options = {
      help_option(),
      backend,
      float_option("--debounce-seconds",
                   "quiet period used to combine duplicate events (default: 0.75)",
                   &Args::debounce_seconds),
      float_option("--poll-seconds", "polling fallback interval in seconds (default: 1.0)",
                   &Args::poll_seconds),
      float_option("--reconcile-seconds",
                   "full rescan interval used to reduce missed-event risk (default: 60)",
                   &Args::reconcile_seconds),
      duration,
      int_option("--event-queue-size", "bounded raw event queue capacity (default: 4096)",
                 &Args::event_queue_size),
      float_option("--heartbeat-seconds", "health heartbeat interval in seconds (default: 30)",
                   &Args::heartbeat_seconds),
      int_option("--max-file-bytes", "do not inspect files larger than this (default: 67108864)",
                 &Args::max_file_bytes),
      int_option("--chunk-bytes", "", &Args::chunk_bytes),
      flag("--cross-filesystems", "allow watched scans to cross filesystem/device boundaries",
           &Args::cross_filesystems),
      flag("--quarantine", "explicitly opt in to quarantining configured-rule matches",
           &Args::quarantine),
      text_option("--report", "write the final session report atomically", &Args::report),
      text_option("--health-file",
                  "atomically write compact health below the excluded state directory",
                  &Args::health_file),
      text_option("--event-log",
                  "append bounded NDJSON evidence below the excluded state directory",
                  &Args::event_log),
      int_option("--event-log-max-bytes",
                 "rotate the event log before it exceeds this bound (default: 4194304)",
                 &Args::event_log_max_bytes),
      int_option("--event-log-backups", "number of rotated event logs to retain (default: 3)",
                 &Args::event_log_backups),
      flag("--quiet", "suppress routine console output; evidence files remain active",
           &Args::quiet),
      json_lines,
  };
  return c;
}

// Builds each command as a local value and then copies it into its parent, so a command has to be
// complete before it is placed in a subcommands list.
CommandDef build_tree() {
  CommandDef root;
  root.description =
      "Deterministic on-demand scanning; not complete antivirus or real-time protection.";
  OptionDef version;
  version.names = {"--version"};
  version.kind = Kind::Version;
  version.help = "show program's version number and exit";
  root.options = {
      help_option(),
      version,
      text_option("--state-dir", "override the local state directory", &Args::state_dir),
      text_option("--keyring", "trusted Ed25519 public-key ring", &Args::keyring),
      flag("--debug", "", &Args::debug, true),
  };

  CommandDef update;
  update.name = "update";
  update.help = "verify and install a signed data-only rule feed";
  update.handler = _command_update;
  // Makes the Parser demand one of --url and --file and refuse both together. It also makes
  // usage_text show the pair as a single group.
  update.update_source_group = true;
  OptionDef timeout = float_option("--timeout", "HTTPS timeout in seconds", &Args::timeout);
  // Replaces the positive-only setter, so zero, negative numbers, nan and inf all pass parsing for
  // --timeout.
  timeout.apply = [](Args& a, const std::string& v) { a.timeout = _any_float(v); };
  update.options = {
      help_option(),
      text_option("--url", "credential-free HTTPS feed URL", &Args::url),
      text_option("--file", "local regular feed file", &Args::file),
      timeout,
      flag("--json", "", &Args::json),
  };

  CommandDef readiness =
      json_only("replacement-readiness",
                "fail closed unless every primary-antivirus replacement gate is evidenced",
                _command_replacement_readiness);
  OptionDef platform_opt;
  platform_opt.names = {"--platform"};
  platform_opt.metavar = "{windows,linux,macos}";
  platform_opt.help = "inspect a platform programme instead of the detected desktop";
  platform_opt.choices = {"windows", "linux", "macos"};
  platform_opt.apply = [](Args& a, const std::string& v) { a.platform = v; };
  readiness.options.push_back(platform_opt);

  CommandDef quarantine;
  quarantine.name = "quarantine";
  quarantine.help = "list or restore recovery entries";
  // Besides naming the argument in error messages, a value other than "command" makes the Parser
  // store the chosen name in quarantine_command, so the outer command name is not overwritten.
  quarantine.subcommand_dest = "quarantine_command";
  quarantine.options = {help_option()};
  CommandDef restore =
      json_only("restore", "restore one entry without overwriting", _command_restore);
  restore.positionals = {
      PositionalDef{"entry_id", false, [](Args& a, const std::string& v) { a.entry_id = v; }}};
  // Inserting at index 1 puts --destination between --help and --json in the usage and help texts.
  restore.options.insert(restore.options.begin() + 1,
                         text_option("--destination", "", &Args::destination));
  restore.options[1].help.clear();
  quarantine.subcommands = {json_only("list", "list recovery entries", _command_quarantine_list),
                            restore};

  root.subcommands = {
      scan_parser("check", "scan paths with built-in and verified feed rules"),
      scan_parser("scan", "alias for check"),
      watch_parser("watch", "foreground post-change protection; not kernel real-time protection"),
      watch_parser("protect",
                   "alias for foreground post-change protection; existing antivirus stays active"),
      update,
      json_only("status", "show scanner, feed, and quarantine status", _command_status),
      json_only("inventory", "collect read-only platform inventory", _command_inventory),
      json_only("runtime-identity",
                "report the exact executable hosting the Pellor Antivirus engine",
                _command_runtime_identity),
      readiness,
      quarantine,
  };
  return root;
}

// ---------------------------------------------------------------------------------------------
// Usage and help texts

std::string option_usage(const OptionDef& o) {
  // Help is tested first because its usage form is the short "-h", which is not in the option's
  // names. The other kinds show their canonical name only.
  if (o.kind == Kind::Help) return "[-h]";
  if (o.kind == Kind::Flag || o.kind == Kind::Version) return "[" + o.names[0] + "]";
  return "[" + o.names[0] + " " + o.metavar + "]";
}

std::string choices_text(const CommandDef& c) {
  std::string s = "{";
  for (std::size_t i = 0; i < c.subcommands.size(); ++i) {
    if (i) s += ",";
    s += c.subcommands[i].name;
  }
  return s + "}";
}

// For update this gives "usage: pellor-tessel update [-h] [--timeout TIMEOUT] [--json] (--url URL
// | --file FILE)". The two source options are skipped in the loop so that they appear just once,
// without the brackets that would mark them as optional.
std::string usage_text(const CommandDef& c, const std::string& prog) {
  std::string u = "usage: " + prog;
  for (const auto& o : c.options) {
    if (o.hidden) continue;
    if (c.update_source_group && (o.names[0] == "--url" || o.names[0] == "--file")) continue;
    u += " " + option_usage(o);
  }
  if (c.update_source_group) u += " (--url URL | --file FILE)";
  for (const auto& p : c.positionals) u += p.many ? " [" + p.name + " ...]" : " " + p.name;
  if (!c.subcommands.empty()) u += " " + choices_text(c) + " ...";
  return u + "\n";
}

std::string help_text(const CommandDef& c, const std::string& prog) {
  std::string h = usage_text(c, prog);
  if (!c.description.empty())
    h += "\n" + c.description + "\n";
  else if (!c.help.empty())
    h += "\n" + c.help + "\n";
  // Help text starts at column 24. "--url URL" takes 11 columns with its indent and gets 13 spaces
  // of padding, while "--max-file-bytes MAX_FILE_BYTES" takes 33, so its text moves to a line of
  // its own.
  auto line = [](const std::string& head, const std::string& text) {
    std::string l = "  " + head;
    if (text.empty()) return l + "\n";
    if (l.size() < 24) return l + std::string(24 - l.size(), ' ') + text + "\n";
    return l + "\n" + std::string(24, ' ') + text + "\n";
  };
  if (!c.positionals.empty() || !c.subcommands.empty()) {
    h += "\npositional arguments:\n";
    for (const auto& p : c.positionals) h += line(p.name, "");
    if (!c.subcommands.empty()) {
      h += line(choices_text(c), "");
      // The two extra spaces set subcommands deeper than their group and count towards the column
      // limit: "check" fits on one line, but "replacement-readiness" reaches 25 columns and wraps.
      for (const auto& s : c.subcommands) h += line("  " + s.name, s.help);
    }
  }
  h += "\noptions:\n";
  for (const auto& o : c.options) {
    if (o.hidden) continue;
    std::string head;
    if (o.kind == Kind::Help) {
      head = "-h, --help";
    } else {
      for (std::size_t i = 0; i < o.names.size(); ++i) {
        if (i) head += ", ";
        head += o.names[i];
        if (o.kind == Kind::Value) head += " " + o.metavar;
      }
    }
    h += line(head, o.help);
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// Parsing

bool all_digits(std::string_view s) {
  // Empty text counts as not being digits. The callers depend on this to refuse a lone sign or an
  // exponent with nothing after the "e".
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "-5" and "-.5" are values, not options (as in the Python-style grammar).
bool looks_like_negative_number(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  const std::string_view rest = std::string_view(s).substr(1);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return all_digits(rest);
  // Digits are required after the dot but not before it, so "-.5" and "-1.5" are numbers while
  // "-5." is treated as an option. Exponents are not recognised either, so "-1e5" has to be given
  // as --timeout=-1e5.
  return all_digits(rest.substr(dot + 1)) && (dot == 0 || all_digits(rest.substr(0, dot)));
}

bool is_option_like(const std::string& s) {
  // A lone "-" is too short to be an option and is kept as a positional. Negative numbers are let
  // through so that "--chunk-bytes -5" reaches the converter and gets its more exact message.
  return s.size() > 1 && s[0] == '-' && !looks_like_negative_number(s);
}

std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

// Keeps a reference to its command table, not a copy, so the table must outlive the Parser. The
// static tree in parse_arguments ensures that.
class Parser {
 public:
  Parser(const CommandDef& def, std::string prog) : def_(def), prog_(std::move(prog)) {}

  // The usage text and program name are those of the level where parsing stopped, so a mistake
  // after "check" shows the usage of check. Being noreturn, it lets callers go on using a pointer
  // they have just tested.
  [[noreturn]] void error(const std::string& message) const {
    throw UsageError{usage_text(def_, prog_), prog_, message};
  }

  // Parses args[index..]; returns after dispatching into a subcommand or at the end.
  void parse(const std::vector<std::string>& args, std::size_t index, Args& out) {
    // Plain arguments are collected first and assigned after the loop, so options may stand
    // between them: "check a --json b" yields the paths a and b.
    std::vector<std::string> positionals;
    bool only_positionals = false;
    bool seen_url = false, seen_file = false;
    for (std::size_t i = index; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // Just the first "--" is dropped; a later one at the same level is an ordinary positional.
      // The switch is local to this level, so a child Parser recognises options again.
      if (!only_positionals && arg == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && (arg == "-h")) {
        throw EarlyExit{help_text(def_, prog_)};
      }
      if (!only_positionals && is_option_like(arg)) {
        // Short options other than "-h" end here, so what follows can assume a leading "--".
        if (arg.rfind("--", 0) != 0) error("unrecognized arguments: " + arg);
        std::string name = arg;
        std::optional<std::string> joined;
        // The split is at the first equals sign, so "--report=a=b" gives the name "--report" and
        // the value "a=b".
        const auto eq = arg.find('=');
        if (eq != std::string::npos) {
          name = arg.substr(0, eq);
          joined = arg.substr(eq + 1);
        }
        const OptionDef* option = find_option(name, arg);
        if (!option) error("unrecognized arguments: " + arg);
        // Messages show the full option names even if the user typed an abbreviation.
        const std::string display = option_display(*option);
        switch (option->kind) {
          case Kind::Help:
            throw EarlyExit{help_text(def_, prog_)};
          case Kind::Version:
            if (joined)
              error("argument " + display + ": ignored explicit argument " + quoted(*joined));
            throw EarlyExit{prog_ + " " + VERSION + "\n"};
          case Kind::Flag:
            if (joined)
              error("argument " + display + ": ignored explicit argument " + quoted(*joined));
            option->apply(out, "");
            break;
          case Kind::Value: {
            std::string value;
            // A joined value is used even when it is empty, and the next argument is then left
            // alone. It is also the way to pass a value that starts with a dash.
            if (joined) {
              value = *joined;
            } else {
              if (i + 1 >= args.size() || is_option_like(args[i + 1]) || args[i + 1] == "--")
                error("argument " + display + ": expected one argument");
              // Advancing i consumes the value, so the loop does not read it again as a
              // positional.
              value = args[++i];
            }
            // Choices are compared exactly and before apply, so a refused value never reaches
            // Args.
            if (!option->choices.empty() &&
                std::find(option->choices.begin(), option->choices.end(), value) ==
                    option->choices.end()) {
              std::string list;
              for (std::size_t k = 0; k < option->choices.size(); ++k)
                list += (k ? ", " : "") + quoted(option->choices[k]);
              error("argument " + display + ": invalid choice: " + quoted(value) +
                    " (choose from " + list + ")");
            }
            try {
              option->apply(out, value);
            } catch (const std::invalid_argument& e) {
              error("argument " + display + ": " + e.what());
            }
            // The canonical name is compared, so abbreviations count too. Repeating --url is
            // accepted and the last value wins, but "--file x --url y" fails with "argument --url:
            // not allowed with argument --file".
            if (def_.update_source_group) {
              if (option->names[0] == "--url") seen_url = true;
              if (option->names[0] == "--file") seen_file = true;
              if (seen_url && seen_file)
                error(std::string("argument ") + option->names[0] + ": not allowed with argument " +
                      (option->names[0] == "--url" ? "--file" : "--url"));
            }
            break;
          }
        }
        continue;
      }
      if (!def_.subcommands.empty()) {
        // The first positional picks the subcommand; the rest belongs to it.
        const CommandDef* sub = nullptr;
        // Subcommand names must match in full; unlike long options, they cannot be abbreviated.
        for (const auto& s : def_.subcommands)
          if (s.name == arg) sub = &s;
        if (!sub) {
          std::string list;
          for (std::size_t k = 0; k < def_.subcommands.size(); ++k)
            list += (k ? ", " : "") + quoted(def_.subcommands[k].name);
          error("argument " + def_.subcommand_dest + ": invalid choice: " + quoted(arg) +
                " (choose from " + list + ")");
        }
        if (def_.subcommand_dest == "command") {
          out.command = sub->name;
        } else {
          out.quarantine_command = sub->name;
        }
        // For "quarantine list" this runs twice, first at the root and then in the child, and the
        // handler of the innermost command is the one that stays.
        out.handler = sub->handler;
        Parser child(*sub, prog_ + " " + sub->name);
        child.parse(args, i + 1, out);
        // The child has consumed everything that was left and made its own closing checks. Going
        // on would report a missing subcommand at this level.
        return;
      }
      positionals.push_back(arg);
    }
    // Reached only when no subcommand was named, since naming one returns from inside the loop.
    if (!def_.subcommands.empty())
      error("the following arguments are required: " + def_.subcommand_dest);
    // Positionals: "paths" takes any number, "entry_id" exactly one.
    std::size_t next = 0;
    std::vector<std::string> missing;
    // Table entries take the collected values in order. Missing names are gathered rather than
    // reported at once, so that one message can list them all.
    for (const auto& p : def_.positionals) {
      if (p.many) {
        while (next < positionals.size()) p.apply(out, positionals[next++]);
      } else if (next < positionals.size()) {
        p.apply(out, positionals[next++]);
      } else {
        missing.push_back(p.name);
      }
    }
    if (def_.update_source_group && !seen_url && !seen_file)
      error("one of the arguments --url --file is required");
    if (!missing.empty()) {
      std::string list;
      for (std::size_t k = 0; k < missing.size(); ++k) list += (k ? ", " : "") + missing[k];
      error("the following arguments are required: " + list);
    }
    // Values are left over only if no entry takes any number of them, as in "quarantine restore a
    // b", which reports b.
    if (next < positionals.size()) {
      std::string extra;
      for (std::size_t k = next; k < positionals.size(); ++k)
        extra += (k > next ? " " : "") + positionals[k];
      error("unrecognized arguments: " + extra);
    }
  }

 private:
  const CommandDef& def_;
  std::string prog_;

  static std::string option_display(const OptionDef& o) {
    if (o.kind == Kind::Help) return "-h/--help";
    std::string d;
    for (std::size_t i = 0; i < o.names.size(); ++i) d += (i ? "/" : "") + o.names[i];
    return d;
  }

  // Returns null when nothing matches and raises the usage error itself when a prefix is
  // ambiguous. The full argument is needed just for that message, which leaves out any "=value"
  // part.
  const OptionDef* find_option(const std::string& name, const std::string& arg) const {
    // Exact names are tried first because one option may be the start of another: "--event-log"
    // would otherwise also match --event-log-max-bytes and --event-log-backups.
    for (const auto& o : def_.options)
      for (const auto& n : o.names)
        if (n == name) return &o;
    std::vector<std::pair<const OptionDef*, std::string>> matches;
    for (const auto& o : def_.options)
      for (const auto& n : o.names)
        if (n.size() > name.size() && n.compare(0, name.size(), name) == 0)
          matches.emplace_back(&o, n);
    if (matches.empty()) return nullptr;
    if (matches.size() > 1) {
      std::string list;
      for (std::size_t k = 0; k < matches.size(); ++k) list += (k ? ", " : "") + matches[k].second;
      error("ambiguous option: " + arg.substr(0, arg.find('=')) + " could match " + list);
    }
    return matches.front().first;
  }
};

}  // namespace

// Reduces the path to a lower-case base name without its last extension, so "C:\bin\Ambrel.EXE"
// gives "ambrel". Any other name gives the default, so renaming the executable cannot put
// arbitrary text into usage and error lines.
std::string program_name(const std::string& invoked_path) {
  std::string name = invoked_path;
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  // A dot at the start is not taken as an extension, which keeps the name from becoming empty.
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "ambrel" ? "ambrel" : "pellor-tessel";
}

Args parse_arguments(const std::vector<std::string>& arguments, const std::string& prog) {
  // The tree is built on the first call and reused afterwards. Parsing only reads it; all results
  // go into the local args.
  static const CommandDef tree = build_tree();
  Args args;
  Parser(tree, prog).parse(arguments, 0, args);
  // An empty list tells the caller that no path was typed, whatever default the field started
  // with.
  if (!args.paths_given) args.paths.clear();
  return args;
}

int64_t _positive_integer(const std::string& text) {
  const std::string t = trim(text);
  const std::string_view unsigned_part =
      std::string_view(t).substr(!t.empty() && (t[0] == '+' || t[0] == '-'));
  // This test also refuses empty text, so t[0] below is always a real character.
  if (!all_digits(unsigned_part)) throw std::invalid_argument("must be an integer");
  const bool negative = t[0] == '-';
  std::string digits = (t[0] == '+' || t[0] == '-') ? t.substr(1) : t;
  // For "007" this leaves "7". For "000" the search finds nothing, and the smaller of the two
  // numbers is the whole length, so the text becomes empty and is refused as zero.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (negative || digits.empty()) throw std::invalid_argument("must be greater than zero");
  // Values beyond int64 are kept at its maximum; every range test refuses them later.
  if (digits.size() > 18) {
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // mistaken for an overflow here. Up to 18 digits always fit in int64 and skip this branch.
    errno = 0;
    const long long v = std::strtoll(digits.c_str(), nullptr, 10);
    return errno == ERANGE ? INT64_MAX : v;
  }
  return std::stoll(digits);
}

double _any_float(const std::string& text) {
  std::string t = trim(text);
  std::string lower = t;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body = body.substr(1);
  const bool negative = !lower.empty() && lower[0] == '-';
  // The words are matched without regard to case and before the decimal check, which would refuse
  // them.
  if (body == "nan") return std::nan("");
  if (body == "inf" || body == "infinity") return negative ? -INFINITY : INFINITY;
  // Decimal with optional sign, fraction and exponent; no hexadecimal forms.
  std::string_view rest = std::string_view(t).substr(!t.empty() && (t[0] == '+' || t[0] == '-'));
  const auto e = rest.find_first_of("eE");
  // With no exponent, e is npos and the mantissa is the whole text. "1.5e3" splits into whole "1",
  // fraction "5" and exponent "3".
  const std::string_view mantissa = rest.substr(0, e);
  const auto dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // Either side of the dot may be empty but not both: "5." and ".5" pass, "." does not.
  bool valid = (whole.empty() || all_digits(whole)) && (fraction.empty() || all_digits(fraction)) &&
               (!whole.empty() || !fraction.empty());
  if (valid && e != std::string_view::npos) {
    std::string_view exponent = rest.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
    valid = all_digits(exponent);
  }
  if (!valid) throw std::invalid_argument("must be a number");
  // The form has been checked in full by now, so strtod is not left to accept hexadecimal or to
  // stop quietly at trailing text.
  return std::strtod(t.c_str(), nullptr);
}

double _positive_float(const std::string& text) {
  double v;
  try {
    v = _any_float(text);
  } catch (const std::invalid_argument&) {
    throw;
  }
  // Written as a negated test so that NaN, for which every comparison is false, is refused along
  // with zero and negatives. Positive infinity passes.
  if (!(v > 0)) throw std::invalid_argument("must be greater than zero");
  return v;
}

}  // namespace pellor_tessel::cli
