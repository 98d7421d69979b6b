/*
 * Drives the command line from argument lists to typed option records and compares the exact texts
 * given back for wrong input. Parsing comes first and yields a ParsedArguments; functions such as
 * check_options then build a record from it, and some errors arise only in that second step. The
 * usage_error helper runs both steps for check and watch and folds the outcome into one string
 * that tables can compare. Help and version requests leave the parser as an exception that carries
 * the text. The last test covers the feed expiry notice against a fixed clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/cli/feed_notice.hpp"
#include "pellor_tessel/cli/options.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "test_support.hpp"

namespace pellor_tessel::cli {
namespace {

// The list holds the arguments alone. The program name is passed separately and becomes the start
// of the messages.
ParsedArguments parse(std::vector<std::string> argv) {
  return parse_arguments(argv, "pellor-tessel");
}

// Turns each outcome into text: the error, "(early exit)" for help or version, or "(parsed)".
// Exceptions of other types are not caught here, so they fail the calling test instead of passing
// as a usage error.
std::string usage_error(std::vector<std::string> argv) {
  try {
    const ParsedArguments p = parse(argv);
    // Options records report what only they can check (exclusion files) as usage errors too.
    if (p.commands().front() == "check") (void)check_options(p);
    if (p.commands().front() == "watch") (void)watch_options(p);
  } catch (const UsageError& e) {
    // The prog member holds the command path reached, as in "pellor-tessel quarantine restore", so
    // the comparison also shows which level refused the input.
    return e.prog + ": " + e.message;
  } catch (const EarlyExit&) {
    return "(early exit)";
  }
  return "(parsed)";
}

TEST(CommandLine, DefaultsOfEveryCommand) {
  const ParsedArguments check_line = parse({"check"});
  EXPECT_EQ(check_line.commands(), std::vector<std::string>{"check"});
  const CheckOptions check = check_options(check_line);
  EXPECT_EQ(check.command, "check");
  EXPECT_TRUE(check.paths.empty());
  // This is 64 MiB (64 * 1048576), and the chunk default below is 1 MiB.
  EXPECT_EQ(check.scan.max_file_bytes, 67108864);
  EXPECT_EQ(check.scan.chunk_bytes, 1048576);
  // Zero can only stand for an option that was not given, because --threads 0 is refused as a
  // usage error.
  EXPECT_EQ(check.scan.threads, 0u);
  EXPECT_TRUE(check.scan.progress);
  EXPECT_TRUE(check.scan.exclusions.empty());
  EXPECT_FALSE(check.scan.exclusions_given);
  EXPECT_FALSE(check.scan.cross_filesystems || check.quarantine || check.json || check.report);

  // Both watch and protect fill a WatchOptions; the command member keeps the word that was typed,
  // so code using the record can still tell them apart.
  const WatchOptions watch = watch_options(parse({"protect"}));
  EXPECT_EQ(watch.command, "protect");
  EXPECT_EQ(watch.backend, "auto");
  EXPECT_EQ(watch.debounce_seconds, 0.75);
  EXPECT_EQ(watch.poll_seconds, 1.0);
  EXPECT_EQ(watch.reconcile_seconds, 60.0);
  // No duration is an empty optional, not a zero.
  EXPECT_FALSE(watch.duration_seconds);
  EXPECT_EQ(watch.event_queue_size, 4096);
  EXPECT_EQ(watch.heartbeat_seconds, 30.0);
  EXPECT_EQ(watch.event_log_max_bytes, 4194304);
  EXPECT_EQ(watch.event_log_backups, 3);
  EXPECT_EQ(watch.scan.max_file_bytes, 67108864);

  const UpdateOptions update = update_options(parse({"update", "--file", "f.json"}));
  EXPECT_EQ(update.timeout, 15.0);
  EXPECT_EQ(*update.file, "f.json");

  const ParsedArguments restore_line = parse({"quarantine", "restore", "abc"});
  // A nested command gives one entry per level, outermost first.
  EXPECT_EQ(restore_line.commands(), (std::vector<std::string>{"quarantine", "restore"}));
  EXPECT_EQ(restore_options(restore_line).entry_id, "abc");
  EXPECT_FALSE(restore_options(restore_line).destination);
}

// The values differ from the defaults checked above, so an option that is parsed but not copied to
// its field shows up. Both spellings, "--name value" and "--name=value", are mixed on purpose of
// coverage, and the global options stand before the command, where they are accepted.
TEST(CommandLine, EveryOptionReachesItsField) {
  const ParsedArguments p = parse({"--state-dir",
                                   "s",
                                   "--keyring=k",
                                   "--debug",
                                   "watch",
                                   "p1",
                                   "--backend",
                                   "polling",
                                   "--debounce-seconds",
                                   "0.5",
                                   "--poll-seconds=2",
                                   "--reconcile-seconds",
                                   "3",
                                   "--duration-seconds",
                                   "4",
                                   "--event-queue-size",
                                   "16",
                                   "--heartbeat-seconds",
                                   "5",
                                   "--max-file-bytes",
                                   "7",
                                   "--chunk-bytes",
                                   "4096",
                                   "--cross-filesystems",
                                   "--quarantine",
                                   "--report",
                                   "r.json",
                                   "--health-file",
                                   "h",
                                   "--event-log",
                                   "l",
                                   "--event-log-max-bytes",
                                   "65536",
                                   "--event-log-backups",
                                   "2",
                                   "--quiet",
                                   "--json",
                                   "--threads",
                                   "3",
                                   "--no-progress",
                                   "--exclude",
                                   "a/",
                                   "--exclude=*.iso",
                                   "p2"});
  const GlobalOptions g = global_options(p);
  EXPECT_EQ(*g.state_dir, "s");
  EXPECT_EQ(*g.keyring, "k");
  EXPECT_TRUE(g.debug);
  const WatchOptions a = watch_options(p);
  // One path stands before the command's options and one after them; both are collected, in the
  // order given.
  EXPECT_EQ(a.paths, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(a.backend, "polling");
  EXPECT_EQ(a.debounce_seconds, 0.5);
  EXPECT_EQ(a.poll_seconds, 2.0);
  EXPECT_EQ(a.reconcile_seconds, 3.0);
  EXPECT_EQ(*a.duration_seconds, 4.0);
  EXPECT_EQ(a.event_queue_size, 16);
  EXPECT_EQ(a.heartbeat_seconds, 5.0);
  EXPECT_EQ(a.scan.max_file_bytes, 7);
  // 4096 is the smallest chunk size accepted, so this also exercises the lower bound.
  EXPECT_EQ(a.scan.chunk_bytes, 4096);
  EXPECT_EQ(a.scan.threads, 3u);
  EXPECT_FALSE(a.scan.progress);
  EXPECT_TRUE(a.scan.exclusions_given);
  // The parsed arguments keep every value of a repeated option in order, whichever spelling was
  // used.
  EXPECT_EQ(p.values("--exclude"), (std::vector<std::string>{"a/", "*.iso"}));
  // The line was given --json, which is a second name for --json-lines on watch; hence json_lines
  // is set.
  EXPECT_TRUE(a.scan.cross_filesystems && a.quarantine && a.quiet && a.json_lines);
  EXPECT_TRUE(wants_json(p));
  EXPECT_EQ(*a.report, "r.json");
  EXPECT_EQ(*a.health_file, "h");
  EXPECT_EQ(*a.event_log, "l");
  EXPECT_EQ(a.event_log_max_bytes, 65536);
  EXPECT_EQ(a.event_log_backups, 2);

  EXPECT_TRUE(watch_options(parse({"watch", "--json-lines"})).json_lines);
  EXPECT_EQ(*readiness_options(parse({"replacement-readiness", "--platform", "macos"})).platform,
            "macos");
  EXPECT_EQ(
      *restore_options(parse({"quarantine", "restore", "x", "--destination", "d"})).destination,
      "d");
  EXPECT_EQ(update_options(parse({"update", "--url", "https://h/f", "--timeout", "0.5"})).timeout,
            0.5);
}

// Suffixes are powers of 1024: 64M is 64 * 2^20 = 67108864 bytes and 512K is 524288. Digits
// without a suffix are plain bytes.
TEST(CommandLine, SizeSuffixesOnEveryByteOption) {
  EXPECT_EQ(check_options(parse({"check", "--max-file-bytes", "64M"})).scan.max_file_bytes,
            64LL << 20);
  EXPECT_EQ(check_options(parse({"check", "--chunk-bytes=512K"})).scan.chunk_bytes, 512 << 10);
  EXPECT_EQ(watch_options(parse({"watch", "--max-file-bytes", "1G"})).scan.max_file_bytes,
            1LL << 30);
  EXPECT_EQ(watch_options(parse({"watch", "--event-log-max-bytes", "4MiB"})).event_log_max_bytes,
            4 << 20);
  EXPECT_EQ(watch_options(parse({"watch", "--chunk-bytes", "1048576"})).scan.chunk_bytes, 1 << 20);
}

TEST(CommandLine, PrefixesAndJoinedValues) {
  // A prefix is enough when one option of that command matches it. Adding an option that starts
  // with the same letters makes such a prefix ambiguous and breaks these lines.
  EXPECT_EQ(check_options(parse({"check", "--max=5"})).scan.max_file_bytes, 5);
  EXPECT_EQ(check_options(parse({"check", "--ch", "8192"})).scan.chunk_bytes, 8192);
  EXPECT_EQ(*global_options(parse({"--state", "x", "status"})).state_dir, "x");
  EXPECT_EQ(watch_options(parse({"watch", "--event-log-b", "4"})).event_log_backups, 4);
  // One letter more, as in --ch above, would have settled it; --c also fits --cross-filesystems.
  EXPECT_EQ(
      usage_error({"check", "--c", "x"}),
      "pellor-tessel check: ambiguous option: --c could match --chunk-bytes, --cross-filesystems");
  // The first option, --event-log, is itself the start of two longer names, yet an exact name wins
  // over prefixes. The error therefore comes from --event, and the matches are listed in one fixed
  // order.
  EXPECT_EQ(
      usage_error({"watch", "--event-log", "x", "--event"}),
      "pellor-tessel watch: ambiguous option: --event could match --event-queue-size, --event-log, "
      "--event-log-max-bytes, --event-log-backups");
}

TEST(CommandLine, UsageErrors) {
  // Each error starts with the deepest command reached. The empty list has to be refused while
  // parsing, since usage_error next reads the first command, which needs one to exist. A value
  // such as -5 is taken as the option's value, not as an option, and then fails the range check.
  // The text nan is a number but not greater than zero, so it gets the range message and not "must
  // be a number".
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{}, "pellor-tessel: the following arguments are required: command"},
      {{"quarantine"},
       "pellor-tessel quarantine: the following arguments are required: quarantine_command"},
      {{"quarantine", "restore"},
       "pellor-tessel quarantine restore: the following arguments are required: entry_id"},
      {{"check", "--max-file-bytes", "0"},
       "pellor-tessel check: argument --max-file-bytes: must be greater than zero"
       " (sizes take the suffixes K, M, G and T, as in 64M)"},
      {{"check", "--max-file-bytes", "-5"},
       "pellor-tessel check: argument --max-file-bytes: must be greater than zero"
       " (sizes take the suffixes K, M, G and T, as in 64M)"},
      {{"watch", "--poll-seconds", "nan"},
       "pellor-tessel watch: argument --poll-seconds: must be greater than zero"},
      {{"check", "--chunk-bytes", "1.5"},
       "pellor-tessel check: argument --chunk-bytes: must be an integer"
       " (sizes take the suffixes K, M, G and T, as in 64M)"},
      {{"watch", "--debounce-seconds", "soon"},
       "pellor-tessel watch: argument --debounce-seconds: must be a number"},
      {{"watch", "--backend", "nat"},
       "pellor-tessel watch: argument --backend: invalid choice: 'nat' (choose from 'auto', "
       "'native', 'polling')"},
      {{"check", "--state-dir", "x"}, "pellor-tessel check: unrecognized arguments: --state-dir"},
      {{"update", "--url", "u", "--file", "f"},
       "pellor-tessel update: argument --file: not allowed with argument --url"},
      {{"update"}, "pellor-tessel update: one of the arguments --url --file is required"},
      {{"frobnicate"},
       "pellor-tessel: argument command: invalid choice: 'frobnicate' (choose from 'check', "
       "'scan', 'watch', "
       "'protect', 'update', 'status', 'rules', 'inventory', 'runtime-identity', "
       "'replacement-readiness', "
       "'quarantine')"},
      {{"check", "--json=yes"},
       "pellor-tessel check: argument --json: ignored explicit argument 'yes'"},
      {{"check", "--report"}, "pellor-tessel check: argument --report: expected one argument"},
      {{"status", "extra"}, "pellor-tessel status: unrecognized arguments: extra"},
      {{"replacement-readiness", "--platform", "bsd"},
       "pellor-tessel replacement-readiness: argument --platform: invalid choice: 'bsd' (choose "
       "from 'windows', "
       "'linux', 'macos')"},
      {{"update", "--file", "f", "--timeout", "x"},
       "pellor-tessel update: argument --timeout: must be a number"},
      {{"check", "--max-file-bytes", "64X"},
       "pellor-tessel check: argument --max-file-bytes: must be an integer"
       " (sizes take the suffixes K, M, G and T, as in 64M)"},
      {{"check", "--chunk-bytes", "0K"},
       "pellor-tessel check: argument --chunk-bytes: must be greater than zero"
       " (sizes take the suffixes K, M, G and T, as in 64M)"},
      {{"check", "--threads", "0"},
       "pellor-tessel check: argument --threads: must be greater than zero"},
      {{"watch", "--threads", "100000"},
       "pellor-tessel watch: argument --threads: must be at most 1024"},
      {{"check", "--threads", "2.5"},
       "pellor-tessel check: argument --threads: must be an integer"},
      {{"check", "--exclude-from", "/nonexistent/patterns"},
       "pellor-tessel check: argument --exclude-from: cannot read /nonexistent/patterns: No such "
       "file or directory"},
      {{"check", "--no-progress=1"},
       "pellor-tessel check: argument --no-progress: ignored explicit argument '1'"},
      {{"check", "--null"}, "pellor-tessel check: argument --null: only with --files-from"},
      {{"check", "--files-from", "/nonexistent/list"},
       "pellor-tessel check: argument --files-from: cannot read /nonexistent/list: No such file "
       "or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_error(c.argv), c.error);
}

TEST(CommandLine, HelpAndVersionEndEarly) {
  try {
    parse({"--version"});
    // Reached only if parse returns normally. FAIL leaves the whole test, so the blocks after it
    // do not run.
    FAIL();
  } catch (const EarlyExit& e) {
    // The whole text is compared, so a change of version has to be made here too.
    EXPECT_EQ(e.text, "pellor-tessel 0.3.0\n");
  }
  try {
    parse({"watch", "--help"});
    FAIL();
  } catch (const EarlyExit& e) {
    // Both names of the option share one help entry.
    EXPECT_NE(e.text.find("--json-lines, --json"), std::string::npos);
    EXPECT_NE(e.text.find("quiet period used to combine duplicate events (default: 0.75)"),
              std::string::npos);
  }
  try {
    parse({"-h"});
    FAIL();
  } catch (const EarlyExit& e) {
    EXPECT_NE(
        e.text.find(
            "Deterministic on-demand scanning; not complete antivirus or real-time protection."),
        std::string::npos);
    // The parser accepts --debug, but as a hidden option it must stay out of the help text.
    EXPECT_EQ(e.text.find("--debug"), std::string::npos);
  }
}

TEST(CommandLine, ProgramName) {
  // Only the last path component counts, with either kind of slash, in any letter case and with an
  // .exe ending removed.
  for (const char* name : {"ambrel", "/usr/bin/ambrel", "AMBREL.EXE", "C:\\bin\\Ambrel.exe"})
    EXPECT_EQ(program_name(name), "ambrel") << name;
  // A longer name, a directory called ambrel.d or an empty name does not match, and the default
  // name is used.
  for (const char* name : {"pellor-tessel", "ambrel2", "/x/ambrel.d/tool", ""})
    EXPECT_EQ(program_name(name), "pellor-tessel") << name;
}

TEST(CommandLine, Validators) {
  // Blanks around the number and a leading plus are allowed.
  EXPECT_EQ(positive_integer(" +12 "), 12);
  // A number too large for 64 bits becomes the largest value instead of an error, which leaves the
  // refusal to a later range check where there is one.
  EXPECT_EQ(positive_integer("99999999999999999999999"), INT64_MAX);
  EXPECT_THROW(positive_integer("0x10"), std::invalid_argument);
  EXPECT_EQ(positive_float("1e-3"), 1e-3);
  // Infinity passes because it is greater than zero, whereas negative infinity below does not.
  EXPECT_TRUE(std::isinf(positive_float("inf")));
  EXPECT_TRUE(std::isinf(positive_float("Infinity")));
  EXPECT_THROW(positive_float("-inf"), std::invalid_argument);
  // Hexadecimal floats are refused, though the C library's strtod would read this one as 8.
  EXPECT_THROW(positive_float("0x1p3"), std::invalid_argument);
  // This reader has no range rule, so NaN and negative numbers come through; positive_float adds
  // that check.
  EXPECT_TRUE(std::isnan(any_float("NaN")));
  EXPECT_EQ(any_float("1."), 1.0);
  EXPECT_EQ(any_float(" -.5 "), -0.5);
  EXPECT_EQ(any_float("2E+2"), 200.0);
  // A number needs at least one digit before any exponent, and an exponent needs digits of its
  // own.
  for (const char* bad : {".", "1e", "e5", "1.2.3", "--1", "1e+", ""})
    EXPECT_THROW(any_float(bad), std::invalid_argument) << bad;
  // The text -.5 is also recognised as a negative number and so as a value; the integer check then
  // refuses it before its sign matters.
  EXPECT_EQ(usage_error({"check", "--max-file-bytes", "-.5"}),
            "pellor-tessel check: argument --max-file-bytes: must be an integer"
            " (sizes take the suffixes K, M, G and T, as in 64M)");

  // Suffix letters work in either case, and "iB" may follow them: 3KiB is 3 * 1024 = 3072. The
  // last entry, 99999999 * 2^40, is about 1.1e20, beyond the 64-bit limit of about 9.2e18, so it
  // is held at INT64_MAX.
  struct SizeCase {
    const char* text;
    int64_t bytes;
  } sizes[] = {{"1", 1},          {"64M", 64LL << 20}, {"512k", 512 << 10},
               {"1G", 1LL << 30}, {"2T", 2LL << 40},   {"3KiB", 3 << 10},
               {" 7m ", 7 << 20}, {"+1g", 1LL << 30},  {"99999999T", INT64_MAX}};
  for (const auto& c : sizes) EXPECT_EQ(byte_size(c.text), c.bytes) << c.text;
  // A blank between number and suffix is refused, unlike blanks around the whole text, and so is a
  // bare B ending as in 64MB.
  for (const char* bad : {"M", "1.5M", "64 M", "1e6", "0x10", "64MB", "K1", ""})
    EXPECT_THROW(byte_size(bad), std::invalid_argument) << bad;
  EXPECT_THROW(byte_size("-1K"), std::invalid_argument);
}

// Patterns from a file: comments and blank lines skipped; a bad line is named with its number.
TEST(CommandLine, ExcludeFromFile) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/patterns";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read. The build/ line ends in CRLF and another line holds only blanks.
  std::ofstream(file) << "# build output\n\nbuild/\r\n   \n*.iso\n";
  const CheckOptions options = check_options(parse({"check", "--exclude-from", file}));
  EXPECT_TRUE(options.scan.exclusions_given);
  EXPECT_FALSE(options.scan.exclusions.empty());
}

// Every option of every command says what it does, and --help works on every command.
TEST(CommandLine, HelpForEveryCommandAndOption) {
  // A stack of commands still to visit, each with the words that lead to it. The root has no
  // words.
  std::vector<std::pair<std::vector<std::string>, const CommandSpec*>> pending{
      {{}, &command_tree()}};
  std::size_t commands = 0;
  while (!pending.empty()) {
    // The pair is copied, not bound by reference, because pop_back destroys the element it came
    // from.
    auto [path, spec] = pending.back();
    pending.pop_back();
    ++commands;
    for (const auto& option : spec->options)
      if (!option.hidden) {
        EXPECT_FALSE(option.help.empty()) << option.names[0];
      }
    for (const auto& positional : spec->positionals) EXPECT_FALSE(positional.help.empty());
    // Asking for help at this path must end early, whether or not the command also needs
    // positionals or a subcommand.
    std::vector<std::string> argv = path;
    argv.push_back("--help");
    try {
      parse(argv);
      ADD_FAILURE() << "no help for " << spec->name;
    } catch (const EarlyExit& e) {
      // Searching backwards from position 0 can match only at the start, so this means that the
      // text begins with the usage line.
      EXPECT_EQ(e.text.rfind("usage: pellor-tessel", 0), 0u) << e.text;
      for (const auto& option : spec->options)
        if (!option.hidden) {
          // The help must hold the option's text unbroken; wrapping it over lines would fail here.
          EXPECT_NE(e.text.find(option.help), std::string::npos) << option.help;
        }
    }
    for (const auto& sub : spec->subcommands) {
      // The child's path extends a copy of its parent's, which stays unchanged for the next child.
      auto sub_path = path;
      sub_path.push_back(sub.name);
      pending.push_back({sub_path, &sub});
    }
  }
  // The root and the eleven commands named in the invalid-choice message make twelve, and three
  // more lie below them. The count shows that the walk did not stop short, and it must change when
  // a command is added.
  EXPECT_EQ(commands, 15u);
}

// A repeatable option reads as given once per value, and a pattern that followed another
// --exclude as if it took two is refused before it is scanned as a path.
TEST(CommandLine, ExcludeTakesOneValuePerOption) {
  // This relies on check being the first subcommand in the tree.
  const std::string usage = usage_text(command_tree().subcommands.front(), "pellor-tessel check");
  EXPECT_NE(usage.find("[--exclude PATTERN]..."), std::string::npos) << usage;
  EXPECT_EQ(usage.find("PATTERN ..."), std::string::npos) << usage;

  const ParsedArguments p =
      parse({"check", "--exclude", "*.mkv", "a", "--json", "b", "--exclude=x", "c"});
  EXPECT_EQ(p.positional("paths"), (std::vector<std::string>{"a", "b", "c"}));
  // One entry per positional names the option whose value came directly before it. Here a follows
  // "--exclude *.mkv", b follows --json, which takes no value and so gives an empty entry, and c
  // follows "--exclude=x".
  EXPECT_EQ(p.options_before("paths"), (std::vector<std::string>{"--exclude", "", "--exclude"}));

  // The second pattern has become a path. It is refused because three things hold: it follows an
  // --exclude value, it looks like a pattern, and nothing of that name exists.
  EXPECT_EQ(usage_error({"check", "--exclude", "*.mkv", "**/*.gz", "dl"}),
            "pellor-tessel check: argument paths: **/*.gz does not exist and looks like a pattern; "
            "give --exclude once for each pattern");
  EXPECT_EQ(
      usage_error({"watch", "--exclude=*.mkv", "/nonexistent/*.gz"}),
      "pellor-tessel watch: argument paths: /nonexistent/*.gz does not exist and looks like a "
      "pattern; give --exclude once for each pattern");
  // Not after an --exclude value, or a path that exists: a path like any other.
  EXPECT_EQ(usage_error({"check", "/nonexistent/*.gz", "--exclude", "*.mkv"}), "(parsed)");
  testing::TempDir dir;
  // The brackets make the name look like a pattern, so only the existence of the file lets it
  // through.
  testing::write_file(dir / "odd[1].txt", "x");
  EXPECT_EQ(usage_error({"check", "--exclude", "*.mkv", dir / "odd[1].txt"}), "(parsed)");
}

// Out-of-range sizes are refused under the option's name, saying how sizes are written.
TEST(CommandLine, SizeRangesNameTheOption) {
  // These values are positive integers, so parsing takes them; the range is checked when the
  // record is built. In the last case the option is given twice and the later value counts: 16G
  // would pass, 17G does not.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"check", "--chunk-bytes", "1K"},
       "--chunk-bytes must be between 4096 and 16777216 bytes, 4K to 16M (sizes take the "
       "suffixes K, M, G and T, as in 64M)"},
      {{"watch", "--chunk-bytes", "17M"},
       "--chunk-bytes must be between 4096 and 16777216 bytes, 4K to 16M (sizes take the "
       "suffixes K, M, G and T, as in 64M)"},
      {{"check", "--max-file-bytes", "16G", "--max-file-bytes", "17G"},
       "--max-file-bytes must be between 1 and 17179869184 bytes, 1 to 16G (sizes take the "
       "suffixes K, M, G and T, as in 64M)"},
  };
  for (const auto& [argv, message] : cases) {
    // Parsing stands outside the try block, so a refusal at this earlier step fails the test and
    // is not mistaken for the range error.
    const ParsedArguments p = parse(argv);
    try {
      if (argv.front() == "check") (void)check_options(p);
      if (argv.front() == "watch") (void)watch_options(p);
      ADD_FAILURE() << message;
    } catch (const ScanConfigurationError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Both limits are themselves allowed. The 64-bit type is needed because 16 * 2^30 does not fit a
  // 32-bit int.
  EXPECT_EQ(check_options(parse({"check", "--chunk-bytes", "4K", "--max-file-bytes", "16G"}))
                .scan.max_file_bytes,
            int64_t{16} << 30);
}

// The notice counts whole days left, never more than there are, and only within the last week.
TEST(FeedExpiryNotice, WithinTheLastWeekInWholeDays) {
  using namespace std::chrono;
  // A fixed time at noon keeps the results independent of the real clock and shows that days are
  // counted from the moment, not from midnight.
  const UtcTime now = sys_days{year{2027} / 1 / 10} + hours{12};
  feed::FeedStatus status;
  status.state = feed::FeedState::Valid;
  // Writes the expiry into the shared status before asking for the notice, so each call also sees
  // the state last set outside the lambda.
  auto notice = [&](UtcTime expires) {
    status.expires_at = format_utc(expires);
    return feed_expiry_notice(status, now).value_or("(none)");
  };
  // Exactly seven days is still inside the limit. One second more is outside, although it would
  // also round down to seven whole days.
  EXPECT_EQ(notice(now + days{7}), "Feed expires in 7 day(s); install a newer feed before then.");
  EXPECT_EQ(notice(now + days{7} + seconds{1}), "(none)");
  // 172799 seconds are one second short of two days, and the part day is dropped, which leaves 1.
  EXPECT_EQ(notice(now + days{2} - seconds{1}),
            "Feed expires in 1 day(s); install a newer feed "
            "before then.");
  EXPECT_EQ(notice(now + hours{3}), "Feed expires in 0 day(s); install a newer feed before then.");
  EXPECT_EQ(notice(now), "(none)");  // expired: the feed is invalid, its error says so
  status.state = feed::FeedState::Invalid;
  // The time alone would give a notice; the Invalid state suppresses it.
  EXPECT_EQ(notice(now + days{1}), "(none)");
}

}  // namespace
}  // namespace pellor_tessel::cli
