// The main program's command tree and the options records built from a parsed command line.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/cli/commands.hpp"
#include "pellor_tessel/cli/options.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/platform/terminal.hpp"

namespace pellor_tessel::cli {
namespace {

// 1048576 bytes. read_option_file spells this bound out as "1 MiB" in its message, so the two have
// to change together.
constexpr std::size_t MAX_EXCLUDE_FILE_BYTES = 1 << 20;

const char* const SIZE_EPILOG =
    "Sizes in bytes accept the binary suffixes K, M, G and T (64M is 67108864).";
const char* const EXCLUDE_EPILOG =
    "Exclusion patterns match the whole path relative to the root it was found under: * and ? "
    "do not cross '/', ** does, [...] matches one character of a set, and a pattern ending in "
    "'/' matches directories only. An excluded directory is not entered.";

const char* const FILES_FROM_EPILOG =
    "Paths listed with --files-from are scanned as if named on the command line, after them; "
    "empty lines are skipped and a line's closing carriage return is dropped (with --null "
    "nothing is dropped).";

// Drops the fraction, so 2.5 would read "2". It only formats defaults for help texts and suits
// those that are whole numbers of seconds.
std::string whole(double value) {
  return std::to_string(static_cast<int64_t>(value));
}

// Works as the validator of --threads: it accepts by returning and refuses by throwing
// std::invalid_argument. The number is discarded here and converted again in scan_options, whose
// cast to unsigned relies on this upper limit.
void validate_threads(const std::string& text) {
  if (positive_integer(text) > MAX_THREADS)
    throw std::invalid_argument("must be at most " + std::to_string(MAX_THREADS));
}

const char* const SIZE_SUFFIX_NOTE = "sizes take the suffixes K, M, G and T, as in 64M";

// A refused size says how sizes may be written.
OptionSpec size_option(std::string name, std::string help) {
  // The validator only refuses bad text. The size itself is computed again by byte_size when the
  // options record is built, so both places must go on using the same function.
  return value_option(std::move(name), "SIZE", std::move(help), [](const std::string& v) {
    try {
      (void)byte_size(v);
    } catch (const std::invalid_argument& e) {
      // Rethrown as the same type with the note added, so a caller that handles
      // std::invalid_argument sees no difference.
      throw std::invalid_argument(std::string(e.what()) + " (" + SIZE_SUFFIX_NOTE + ")");
    }
  });
}

// The scanner's bounds, refused here under the option's own name rather than the scanner
// setting's (ScanConfigurationError all the same, exit code 2).
int64_t size_within(const ParsedArguments& p, const char* option, int64_t fallback, int64_t minimum,
                    int64_t maximum, const char* range) {
  // An absent option returns the fallback without a range check, so the defaults passed in must
  // lie within the bounds themselves.
  const std::optional<std::string> text = p.value(option);
  if (!text) return fallback;
  const int64_t value = byte_size(*text);
  // Both bounds are inclusive. For example, --chunk-bytes 64M is a well-formed size, 67108864, yet
  // it lies above the upper bound described as 16M and is refused here, not by the option's
  // validator. The range text is written by hand at the call, so it must be changed along with the
  // limits.
  if (value < minimum || value > maximum)
    throw ScanConfigurationError(std::string(option) + " must be between " +
                                 std::to_string(minimum) + " and " + std::to_string(maximum) +
                                 " bytes, " + range + " (" + SIZE_SUFFIX_NOTE + ")");
  return value;
}

// As with sizes, the validator throws the number away and the options builder converts the text a
// second time.
OptionSpec integer_option(std::string name, std::string metavar, std::string help) {
  return value_option(std::move(name), std::move(metavar), std::move(help),
                      [](const std::string& v) { (void)positive_integer(v); });
}

OptionSpec seconds_option(std::string name, std::string help) {
  return value_option(std::move(name), "SECONDS", std::move(help),
                      [](const std::string& v) { (void)positive_float(v); });
}

OptionSpec json_flag() {
  return flag_option("--json", "write structured JSON to stdout");
}

// The true marks a positional that takes any number of values, none included. An empty list
// therefore reaches the handler, which applies the default named in the help text.
PositionalSpec paths_positional(std::string help) {
  return PositionalSpec{"paths", true, std::move(help)};
}

// The options check and watch share for what and how they scan.
std::vector<OptionSpec> scan_tuning_options() {
  // Each pattern is compiled alone at this point just to refuse a bad one early. The set that is
  // used is compiled from all patterns together in scan_options.
  OptionSpec exclude = value_option(
      "--exclude", "PATTERN", "skip paths matching this glob; give --exclude once for each pattern",
      [](const std::string& v) { (void)scan::ExclusionSet::compile({v}); });
  exclude.repeatable = true;
  // No validator is given: the file is opened and its patterns are checked later, in
  // read_exclude_file, which can name the offending line.
  OptionSpec exclude_from = value_option(
      "--exclude-from", "FILE", "read exclusion patterns from FILE, one per line ('#' comments)");
  exclude_from.repeatable = true;
  return {
      exclude,
      exclude_from,
      value_option("--threads", "N", "inspect files on N threads (default: one per core)",
                   validate_threads),
      flag_option("--no-progress", "do not show the progress line on a terminal"),
      flag_option("--list-skipped",
                  "name every path not inspected, with the reason (SKIPPED lines; \"skipped\" in "
                  "JSON)"),
      flag_option("--archives",
                  "also match the members of zip, tar, gzip, bzip2, xz and zstd files, read by "
                  "a confined helper process"),
      size_option("--archive-max-bytes",
                  "with --archives, stop reading an archive after this many uncompressed bytes "
                  "(default: " +
                      std::to_string(archive::DEFAULT_MAX_ARCHIVE_BYTES) + ")"),
  };
}

// Called once for check and once for scan, so the two cannot drift apart. The name the user typed
// is kept in CheckOptions::command.
CommandSpec check_command(std::string name, std::string help) {
  CommandSpec c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.positionals = {
      paths_positional("files and directories to scan (default: the current directory); - "
                       "scans standard input as one file (./- names a file called -)")};
  c.options = {
      help_option(),
      size_option("--max-file-bytes", "skip files larger than this many bytes (default: " +
                                          std::to_string(scan::DEFAULT_MAX_FILE_BYTES) + ")"),
      size_option("--chunk-bytes", "read files in chunks of this many bytes (default: " +
                                       std::to_string(scan::DEFAULT_CHUNK_BYTES) + ")"),
      flag_option("--cross-filesystems",
                  "allow directory traversal to cross filesystem/device boundaries"),
      flag_option("--quarantine", "opt in to removing matched files into recoverable quarantine"),
      value_option("--report", "REPORT", "atomically write the JSON report to this path"),
      json_flag(),
  };
  // The temporary vector lives until the loop ends, so moving its elements out is valid.
  for (auto& o : scan_tuning_options()) c.options.push_back(std::move(o));
  c.options.push_back(flag_option(
      "--quiet", "print only MATCH and INCOMPLETE lines and errors; reports are unchanged"));
  OptionSpec files_from =
      value_option("--files-from", "FILE",
                   "also scan the paths listed in FILE, one per line (- reads standard input)");
  files_from.repeatable = true;
  c.options.push_back(std::move(files_from));
  c.options.push_back(
      flag_option("--null", "with --files-from, paths are separated by NUL bytes (find -print0)"));
  c.epilog = std::string(SIZE_EPILOG) + "\n" + EXCLUDE_EPILOG + "\n" + FILES_FROM_EPILOG;
  // Both records are built before command_check is entered, so a usage error found while building
  // them leaves through main before any scanning starts.
  c.run = [](const ParsedArguments& p) {
    return command_check(global_options(p), check_options(p));
  };
  return c;
}

// Serves watch and protect alike. Defaults shown in the help are formatted from the constants and
// default records of the watch and scan code, so the texts follow a change of those values.
CommandSpec watch_command(std::string name, std::string help) {
  CommandSpec c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.positionals = {
      paths_positional("directories and files to watch (default: the current directory)")};
  OptionSpec backend = value_option("--backend", "{auto,native,polling}",
                                    "prefer native OS events, require them, or deliberately poll");
  // The same three words appear in the value name shown in the help; a new backend has to be added
  // to both.
  backend.choices = {"auto", "native", "polling"};
  OptionSpec json_lines =
      flag_option("--json-lines", "emit newline-delimited structured watch events");
  // A second name for the same option, not an option of its own, so --json is accepted here as it
  // is by the other commands.
  json_lines.names.emplace_back("--json");
  c.options = {
      help_option(),
      backend,
      seconds_option("--debounce-seconds",
                     "quiet period used to combine duplicate events (default: " +
                         json::format_double(watch::DEFAULT_DEBOUNCE_SECONDS) + ")"),
      seconds_option("--poll-seconds", "polling fallback interval in seconds (default: " +
                                           json::format_double(watch::DEFAULT_POLL_SECONDS) + ")"),
      seconds_option("--reconcile-seconds",
                     "full rescan interval used to reduce missed-event risk (default: " +
                         whole(watch::DEFAULT_RECONCILE_SECONDS) + ")"),
      flag_option("--full-reconcile",
                  "re-read unchanged files at every reconciliation, not only hourly"),
      seconds_option("--duration-seconds",
                     "stop after this duration; omit to run until interrupted"),
      integer_option("--event-queue-size", "N",
                     "bounded raw event queue capacity (default: " +
                         std::to_string(watch::DEFAULT_EVENT_QUEUE_SIZE) + ")"),
      seconds_option("--heartbeat-seconds", "health heartbeat interval in seconds (default: " +
                                                whole(watch::DEFAULT_HEARTBEAT_SECONDS) + ")"),
      size_option("--max-file-bytes", "do not inspect files larger than this (default: " +
                                          std::to_string(scan::DEFAULT_MAX_FILE_BYTES) + ")"),
      size_option("--chunk-bytes", "read files in chunks of this many bytes (default: " +
                                       std::to_string(scan::DEFAULT_CHUNK_BYTES) + ")"),
      flag_option("--cross-filesystems",
                  "allow watched scans to cross filesystem/device boundaries"),
      flag_option("--quarantine", "explicitly opt in to quarantining configured-rule matches"),
      value_option("--report", "REPORT", "write the final session report atomically"),
      value_option("--health-file", "HEALTH_FILE",
                   "atomically write compact health below the excluded state directory"),
      value_option("--event-log", "EVENT_LOG",
                   "append bounded NDJSON evidence below the excluded state directory"),
      size_option("--event-log-max-bytes",
                  "rotate the event log before it exceeds this bound (default: " +
                      std::to_string(watch::EvidenceOptions{}.event_log_max_bytes) + ")"),
      integer_option("--event-log-backups", "N",
                     "number of rotated event logs to retain (default: " +
                         std::to_string(watch::EvidenceOptions{}.event_log_backups) + ")"),
      flag_option("--quiet", "suppress routine console output; evidence files remain active"),
      json_lines,
  };
  for (auto& o : scan_tuning_options()) c.options.push_back(std::move(o));
  c.epilog = std::string(SIZE_EPILOG) + "\n" + EXCLUDE_EPILOG;
  c.run = [](const ParsedArguments& p) {
    return command_watch(global_options(p), watch_options(p));
  };
  return c;
}

// Builds a command with just the help and JSON options. Callers that need more change the returned
// copy before they place it in the tree, as the readiness and quarantine commands do.
CommandSpec json_only_command(std::string name, std::string help,
                              std::function<int(const ParsedArguments&)> run) {
  CommandSpec c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.options = {help_option(), json_flag()};
  c.run = std::move(run);
  return c;
}

CommandSpec update_command() {
  CommandSpec c;
  c.name = "update";
  c.help = "verify and install a signed data-only rule feed";
  // update_options copies both sources without looking at whether one is present, so the demand
  // for a source rests on this list.
  c.one_required = {"--url", "--file"};
  c.options = {
      help_option(),
      value_option("--url", "URL", "credential-free HTTPS feed URL"),
      value_option("--file", "FILE", "local regular feed file"),
      value_option("--timeout", "TIMEOUT", "HTTPS timeout in seconds",
                   [](const std::string& v) { (void)any_float(v); }),
      json_flag(),
  };
  c.run = [](const ParsedArguments& p) {
    return command_update(global_options(p), update_options(p));
  };
  return c;
}

// Its handler receives no global options. Without --platform the record holds no value, which
// leaves the choice to the detected desktop.
CommandSpec readiness_command() {
  CommandSpec c = json_only_command(
      "replacement-readiness",
      "fail closed unless every primary-antivirus replacement gate is evidenced",
      [](const ParsedArguments& p) { return command_replacement_readiness(readiness_options(p)); });
  OptionSpec platform =
      value_option("--platform", "{windows,linux,macos}",
                   "inspect a platform programme instead of the detected desktop");
  platform.choices = {"windows", "linux", "macos"};
  c.options.push_back(platform);
  return c;
}

// A pure group: it sets no run function, and the work is done by the three subcommands, each of
// which carries its own.
CommandSpec quarantine_command() {
  CommandSpec c;
  c.name = "quarantine";
  c.help = "list, restore or delete recovery entries";
  c.subcommand_dest = "quarantine_command";
  c.options = {help_option()};
  CommandSpec list =
      json_only_command("list", "list recovery entries", [](const ParsedArguments& p) {
        return command_quarantine_list(global_options(p), wants_json(p));
      });
  CommandSpec restore = json_only_command(
      "restore", "restore one entry without overwriting", [](const ParsedArguments& p) {
        return command_restore(global_options(p), restore_options(p));
      });
  // Here false means a single, required value. restore_options takes the first element without
  // checking, so turning this into a list would need a check there.
  restore.positionals = {PositionalSpec{
      "entry_id", false,
      "identifier of the entry, as quarantine list shows it, or a unique prefix of at least 8 "
      "characters"}};
  // Position 1 lies just behind the help option that json_only_command puts first, which gives the
  // order help, --destination, --json.
  restore.options.insert(
      restore.options.begin() + 1,
      value_option("--destination", "DESTINATION",
                   "create the restored file at this path instead of its former location"));
  CommandSpec remove = json_only_command(
      "delete", "delete entries for good: metadata with the content key first, then the content",
      [](const ParsedArguments& p) {
        return command_quarantine_delete(global_options(p), delete_options(p));
      });
  // The list form also accepts no value at all, so the "one or more" of the help text is enforced
  // in delete_options.
  remove.positionals = {PositionalSpec{
      "entry_id", true,
      "identifiers of the entries, or unique prefixes of at least 8 characters (one or more)"}};
  c.subcommands = {list, restore, remove};
  return c;
}

// Builds the whole grammar as plain values. main calls the leaf's run function without testing it,
// so each command that can end a command line needs one; the root and the quarantine group have
// none.
CommandSpec build_tree() {
  CommandSpec root;
  root.description =
      "Deterministic on-demand scanning; not complete antivirus or real-time protection.";
  OptionSpec version = flag_option("--version", "show program's version number and exit");
  // The kind sets this flag apart from an ordinary one: it ends the run with the version text
  // instead of being recorded for a handler.
  version.kind = OptionKind::Version;
  OptionSpec debug = flag_option("--debug", "");
  debug.hidden = true;
  root.options = {
      help_option(),
      version,
      value_option("--state-dir", "STATE_DIR", "override the local state directory"),
      value_option("--keyring", "KEYRING", "trusted Ed25519 public-key ring"),
      debug,
  };
  auto status = json_only_command(
      "status", "show scanner, feed, and quarantine status",
      [](const ParsedArguments& p) { return command_status(global_options(p), wants_json(p)); });
  auto rules = json_only_command(
      "rules", "list the built-in and the verified feed rules (never their patterns)",
      [](const ParsedArguments& p) { return command_rules(global_options(p), wants_json(p)); });
  auto inventory =
      json_only_command("inventory", "collect read-only platform inventory",
                        [](const ParsedArguments& p) { return command_inventory(wants_json(p)); });
  auto identity = json_only_command(
      "runtime-identity", "report the exact executable hosting the Pellor Antivirus engine",
      [](const ParsedArguments& p) { return command_runtime_identity(wants_json(p)); });
  root.subcommands = {
      check_command("check", "scan paths with built-in and verified feed rules"),
      check_command("scan", "alias for check"),
      watch_command("watch", "foreground post-change protection; not kernel real-time protection"),
      watch_command("protect",
                    "alias for foreground post-change protection; existing antivirus stays active"),
      update_command(),
      status,
      rules,
      inventory,
      identity,
      readiness_command(),
      quarantine_command(),
  };
  return root;
}

// Reads the whole file an option names ("-": standard input, where the option allows it),
// refusing more than bound bytes; a failure is a usage error of that option.
std::string read_option_file(const ParsedArguments& parsed, const char* option,
                             const std::string& path, bool dash_is_stdin, std::size_t bound) {
  std::string data;
  const std::string label = std::string("argument ") + option + ": ";
  try {
    // Owns only a descriptor opened here. Standard input is used through the bare number and is
    // not closed on return.
    platform::UniqueFd owned;
    int fd = platform::standard_input();
    // Where the option does not allow standard input, "-" is an ordinary file name and is opened
    // like any other path.
    if (!dash_is_stdin || path != "-") {
      owned = platform::open_read(path);
      fd = owned.get();
    }
    const std::string name = dash_is_stdin && path == "-" ? "standard input" : path;
    char buffer[65536];
    for (;;) {
      const std::size_t n = platform::read_some(fd, buffer, sizeof buffer, name);
      if (n == 0) break;
      data.append(buffer, n);
      // Tested after each append, so a file of exactly the bound passes, and at most one buffer of
      // 65536 bytes is held beyond it before the refusal. With a bound of SIZE_MAX the test cannot
      // succeed, which makes the size unlimited.
      if (data.size() > bound) throw parsed.usage_error(label + path + " is larger than 1 MiB");
    }
  } catch (const OsError& e) {
    throw parsed.usage_error(label + "cannot read " + path + ": " + std::strerror(e.err()));
  }
  return data;
}

// Reads the patterns of an exclusion file: one per line, '#' comments and blank lines skipped.
std::vector<std::string> read_exclude_file(const ParsedArguments& parsed, const std::string& path) {
  const std::string data =
      read_option_file(parsed, "--exclude-from", path, false, MAX_EXCLUDE_FILE_BYTES);
  std::vector<std::string> patterns;
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < data.size();) {
    std::size_t end = data.find('\n', start);
    // The last line may lack its line feed. Then end is the data size, start moves one past it and
    // the loop ends; a file that does end in a line feed yields no extra empty line.
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(start, end - start);
    start = end + 1;
    // Counted before blank and comment lines are skipped, so that the number in an error agrees
    // with what an editor shows.
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Leading blanks are passed over only to find out whether the line is blank or a comment. A
    // kept line goes on unchanged, blanks included, and a '#' after other text belongs to the
    // pattern.
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    // Compiled singly and discarded, since a failure of the joint set in scan_options could not be
    // traced to a file and line.
    try {
      (void)scan::ExclusionSet::compile({line});
    } catch (const std::invalid_argument& e) {
      throw parsed.usage_error("argument --exclude-from: " + path + " line " +
                               std::to_string(line_number) + ": " + e.what());
    }
    patterns.push_back(std::move(line));
  }
  return patterns;
}

// The paths a --files-from list names: lines (a closing carriage return dropped) or, with
// --null, NUL-separated names kept byte for byte; empty ones skipped.
std::vector<std::string> read_path_list(const ParsedArguments& parsed, const std::string& path,
                                        bool null_separated) {
  // SIZE_MAX lifts the size limit that exclusion files have; the whole list is held in memory
  // before it is split.
  const std::string data = read_option_file(parsed, "--files-from", path, true, SIZE_MAX);
  const char separator = null_separated ? '\0' : '\n';
  std::vector<std::string> paths;
  for (std::size_t start = 0; start < data.size();) {
    std::size_t end = data.find(separator, start);
    if (end == std::string::npos) end = data.size();
    std::string item = data.substr(start, end - start);
    start = end + 1;
    // For lines, "a\r\n\nb" gives "a" and "b". With --null a carriage return or line feed inside a
    // name is part of it and has to survive.
    if (!null_separated && !item.empty() && item.back() == '\r') item.pop_back();
    if (!item.empty()) paths.push_back(std::move(item));
  }
  return paths;
}

// "--exclude '*.mkv' '**/*.gz' dl" takes the second pattern for a path: refused when it names
// nothing and looks like a pattern, since scanning it could only report it missing.
void refuse_patterns_as_paths(const ParsedArguments& p) {
  const std::vector<std::string> paths = p.positional("paths");
  const std::vector<std::string> before = p.options_before("paths");
  for (std::size_t i = 0; i < paths.size() && i < before.size(); ++i) {
    if (before[i] != "--exclude" || paths[i].find_first_of("*?[") == std::string::npos) continue;
    // An existing name such as "a[1].txt" is a legitimate path even right after --exclude.
    if (platform::lexists(paths[i])) continue;
    throw p.usage_error("argument paths: " + paths[i] +
                        " does not exist and looks like a pattern; give --exclude once for each "
                        "pattern");
  }
}

// Shared by check_options and watch_options. The misplaced pattern check comes first, so that
// mistake is reported before any exclusion file is opened. Paths read from --files-from are not
// covered by it, because it sees only the positionals.
ScanOptions scan_options(const ParsedArguments& p) {
  refuse_patterns_as_paths(p);
  ScanOptions s;
  s.max_file_bytes = size_within(p, "--max-file-bytes", scan::DEFAULT_MAX_FILE_BYTES, 1,
                                 scan::MAX_FILE_BYTES_LIMIT, "1 to 16G");
  s.chunk_bytes = size_within(p, "--chunk-bytes", scan::DEFAULT_CHUNK_BYTES, scan::MIN_CHUNK_BYTES,
                              scan::MAX_CHUNK_BYTES, "4K to 16M");
  s.cross_filesystems = p.has("--cross-filesystems");
  // Command-line patterns come first, then those of each file in the order given.
  std::vector<std::string> patterns = p.values("--exclude");
  for (const auto& file : p.values("--exclude-from"))
    for (auto& pattern : read_exclude_file(p, file)) patterns.push_back(std::move(pattern));
  // Records that the options were used, not that they yielded patterns: a file holding only
  // comments leaves the set empty but this flag true.
  s.exclusions_given = p.has("--exclude") || p.has("--exclude-from");
  try {
    // Each pattern has already compiled alone by now, so a failure here concerns the patterns
    // taken together and is reported under --exclude, whichever source they came from.
    s.exclusions = scan::ExclusionSet::compile(patterns);
  } catch (const std::invalid_argument& e) {
    throw p.usage_error(std::string("argument --exclude: ") + e.what());
  }
  // Without the option the default of ScanOptions stays in place.
  if (auto v = p.value("--threads")) s.threads = static_cast<unsigned>(positive_integer(*v));
  s.progress = !p.has("--no-progress");
  s.list_skipped = p.has("--list-skipped");
  s.archives = p.has("--archives");
  if (auto v = p.value("--archive-max-bytes"))
    s.max_archive_bytes = static_cast<uint64_t>(byte_size(*v));
  return s;
}

// An empty result means the option was not given. Most callers replace it with the record's
// default; --duration-seconds keeps it, as "no time limit".
std::optional<double> seconds(const ParsedArguments& p, const char* option) {
  if (auto v = p.value(option)) return positive_float(*v);
  return std::nullopt;
}

}  // namespace

// Built on the first call and kept for the rest of the process, so references into the tree stay
// valid. C++ makes the initialization of a local static safe across threads.
const CommandSpec& command_tree() {
  static const CommandSpec tree = build_tree();
  return tree;
}

// The values are matched to the members of GlobalOptions by position, so their order here must
// follow the declaration.
GlobalOptions global_options(const ParsedArguments& p) {
  return GlobalOptions{p.value("--state-dir"), p.value("--keyring"), p.has("--debug")};
}

// Asks for both names because watch declares --json-lines where other commands declare --json.
// main also calls this for failures, when the command may be any of them or not yet known.
bool wants_json(const ParsedArguments& p) {
  return p.has("--json") || p.has("--json-lines");
}

// Turns the check grammar into a record and applies the rules that span several options. Conflicts
// over standard input are settled before any list is read, since it can be consumed only once.
CheckOptions check_options(const ParsedArguments& p) {
  CheckOptions o;
  o.command = p.commands().front();
  for (auto& path : p.positional("paths")) {
    if (path != "-") {
      o.paths.push_back(std::move(path));
    } else if (o.stdin_position) {
      throw p.usage_error("argument paths: standard input (-) can be scanned only once");
    } else {
      // Stores the place among the ordinary paths where standard input belongs: "a - b" gives
      // paths a and b and position 1. A leading "-" gives position 0, so later tests ask whether a
      // value is present, not whether it is nonzero.
      o.stdin_position = o.paths.size();
    }
  }
  if (o.stdin_position && p.has("--quarantine"))
    throw p.usage_error(
        "argument --quarantine: not allowed with - (standard input is no file to move)");
  if (p.has("--null") && !p.has("--files-from"))
    throw p.usage_error("argument --null: only with --files-from");
  const std::vector<std::string> lists = p.values("--files-from");
  // One "-" list is allowed when standard input is not already being scanned, and none when it is:
  // "--files-from -" counts 1 against 1 and passes, while adding "-" as a path makes it 1 against
  // 0 and fails.
  if (std::count(lists.begin(), lists.end(), "-") > (o.stdin_position ? 0 : 1))
    throw p.usage_error("argument --files-from: standard input (-) can be read only once");
  for (const auto& list : lists) {
    // Listed paths are appended, which keeps stdin_position correct. A "-" inside a list is added
    // as a plain path and does not select standard input.
    for (auto& path : read_path_list(p, list, p.has("--null"))) o.paths.push_back(std::move(path));
    // Set even when the list is empty, so an empty list can be told from a command line without
    // paths.
    o.paths_listed = true;
  }
  o.scan = scan_options(p);
  o.quarantine = p.has("--quarantine");
  o.report = p.value("--report");
  o.json = p.has("--json");
  o.quiet = p.has("--quiet");
  return o;
}

// Starts from the defaults in WatchOptions and overwrites a setting only when its option was
// given. The validators have already passed the texts converted here.
WatchOptions watch_options(const ParsedArguments& p) {
  WatchOptions o;
  o.command = p.commands().front();
  // Unlike check_options, this gives "-" no special meaning; it stays an ordinary path.
  o.paths = p.positional("paths");
  o.scan = scan_options(p);
  if (auto v = p.value("--backend")) o.backend = *v;
  o.debounce_seconds = seconds(p, "--debounce-seconds").value_or(o.debounce_seconds);
  o.poll_seconds = seconds(p, "--poll-seconds").value_or(o.poll_seconds);
  o.reconcile_seconds = seconds(p, "--reconcile-seconds").value_or(o.reconcile_seconds);
  o.full_reconcile = p.has("--full-reconcile");
  // Left without value_or on purpose of its type: no value here means running until interrupted.
  o.duration_seconds = seconds(p, "--duration-seconds");
  if (auto v = p.value("--event-queue-size")) o.event_queue_size = positive_integer(*v);
  o.heartbeat_seconds = seconds(p, "--heartbeat-seconds").value_or(o.heartbeat_seconds);
  o.quarantine = p.has("--quarantine");
  o.report = p.value("--report");
  o.health_file = p.value("--health-file");
  o.event_log = p.value("--event-log");
  if (auto v = p.value("--event-log-max-bytes")) o.event_log_max_bytes = byte_size(*v);
  if (auto v = p.value("--event-log-backups")) o.event_log_backups = positive_integer(*v);
  o.quiet = p.has("--quiet");
  o.json_lines = p.has("--json-lines");
  return o;
}

UpdateOptions update_options(const ParsedArguments& p) {
  UpdateOptions o;
  o.url = p.value("--url");
  o.file = p.value("--file");
  // Uses any_float, like the option's validator, and not the positive_float of the other
  // durations; the two must agree.
  if (auto v = p.value("--timeout")) o.timeout = any_float(*v);
  o.json = p.has("--json");
  return o;
}

ReadinessOptions readiness_options(const ParsedArguments& p) {
  return ReadinessOptions{p.value("--platform"), p.has("--json")};
}

DeleteOptions delete_options(const ParsedArguments& p) {
  DeleteOptions o{p.positional("entry_id"), p.has("--json")};
  // Thrown while the record is built, so the delete handler is never entered with an empty list.
  if (o.entry_ids.empty()) throw p.usage_error("the following arguments are required: entry_id");
  return o;
}

RestoreOptions restore_options(const ParsedArguments& p) {
  // front() needs at least one element; the parser guarantees it through the single-value
  // positional declared for restore.
  return RestoreOptions{p.positional("entry_id").front(), p.value("--destination"),
                        p.has("--json")};
}

}  // namespace pellor_tessel::cli
