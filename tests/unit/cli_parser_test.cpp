#include <gtest/gtest.h>

#include <cmath>

#include "pellor_tessel/cli/cli.hpp"

namespace pellor_tessel::cli {
namespace {

Args parse(std::vector<std::string> argv) {
  return parse_arguments(argv, "pellor-tessel");
}

std::string usage_error(std::vector<std::string> argv) {
  try {
    parse(argv);
  } catch (const UsageError& e) {
    return e.prog + ": " + e.message;
  } catch (const EarlyExit&) {
    return "(early exit)";
  }
  return "(parsed)";
}

TEST(CommandLine, DefaultsOfEveryCommand) {
  const Args check = parse({"check"});
  EXPECT_EQ(check.command, "check");
  EXPECT_EQ(check.handler, &_command_check);
  EXPECT_TRUE(check.paths.empty());
  EXPECT_EQ(check.max_file_bytes, 67108864);
  EXPECT_EQ(check.chunk_bytes, 1048576);
  EXPECT_FALSE(check.cross_filesystems || check.quarantine || check.json || check.report);

  const Args watch = parse({"protect"});
  EXPECT_EQ(watch.command, "protect");
  EXPECT_EQ(watch.handler, &_command_watch);
  EXPECT_EQ(watch.backend, "auto");
  EXPECT_EQ(watch.debounce_seconds, 0.75);
  EXPECT_EQ(watch.poll_seconds, 1.0);
  EXPECT_EQ(watch.reconcile_seconds, 60.0);
  EXPECT_FALSE(watch.duration_seconds);
  EXPECT_EQ(watch.event_queue_size, 4096);
  EXPECT_EQ(watch.heartbeat_seconds, 30.0);
  EXPECT_EQ(watch.event_log_max_bytes, 4194304);
  EXPECT_EQ(watch.event_log_backups, 3);

  const Args update = parse({"update", "--file", "f.json"});
  EXPECT_EQ(update.timeout, 15.0);
  EXPECT_EQ(*update.file, "f.json");

  const Args restore = parse({"quarantine", "restore", "abc"});
  EXPECT_EQ(restore.command, "quarantine");
  EXPECT_EQ(restore.quarantine_command, "restore");
  EXPECT_EQ(restore.entry_id, "abc");
  EXPECT_EQ(restore.handler, &_command_restore);
  EXPECT_EQ(parse({"quarantine", "list"}).handler, &_command_quarantine_list);
}

TEST(CommandLine, EveryOptionReachesItsField) {
  const Args a = parse({"--state-dir",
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
                        "p2"});
  EXPECT_EQ(*a.state_dir, "s");
  EXPECT_EQ(*a.keyring, "k");
  EXPECT_TRUE(a.debug);
  EXPECT_EQ(a.paths, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(a.backend, "polling");
  EXPECT_EQ(a.debounce_seconds, 0.5);
  EXPECT_EQ(a.poll_seconds, 2.0);
  EXPECT_EQ(a.reconcile_seconds, 3.0);
  EXPECT_EQ(*a.duration_seconds, 4.0);
  EXPECT_EQ(a.event_queue_size, 16);
  EXPECT_EQ(a.heartbeat_seconds, 5.0);
  EXPECT_EQ(a.max_file_bytes, 7);
  EXPECT_EQ(a.chunk_bytes, 4096);
  EXPECT_TRUE(a.cross_filesystems && a.quarantine && a.quiet && a.json);
  EXPECT_EQ(*a.report, "r.json");
  EXPECT_EQ(*a.health_file, "h");
  EXPECT_EQ(*a.event_log, "l");
  EXPECT_EQ(a.event_log_max_bytes, 65536);
  EXPECT_EQ(a.event_log_backups, 2);

  EXPECT_TRUE(parse({"watch", "--json-lines"}).json);
  EXPECT_EQ(*parse({"replacement-readiness", "--platform", "macos"}).platform, "macos");
  EXPECT_EQ(*parse({"quarantine", "restore", "x", "--destination", "d"}).destination, "d");
  EXPECT_EQ(parse({"update", "--url", "https://h/f", "--timeout", "0.5"}).timeout, 0.5);
}

TEST(CommandLine, PrefixesAndJoinedValues) {
  EXPECT_EQ(parse({"check", "--max=5"}).max_file_bytes, 5);
  EXPECT_EQ(parse({"check", "--ch", "8192"}).chunk_bytes, 8192);
  EXPECT_EQ(*parse({"--state", "x", "status"}).state_dir, "x");
  EXPECT_EQ(parse({"watch", "--event-log-b", "4"}).event_log_backups, 4);
  EXPECT_EQ(
      usage_error({"check", "--c", "x"}),
      "pellor-tessel check: ambiguous option: --c could match --chunk-bytes, --cross-filesystems");
  EXPECT_EQ(
      usage_error({"watch", "--event-log", "x", "--event"}),
      "pellor-tessel watch: ambiguous option: --event could match --event-queue-size, --event-log, "
      "--event-log-max-bytes, --event-log-backups");
}

TEST(CommandLine, UsageErrors) {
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
       "pellor-tessel check: argument --max-file-bytes: must be greater than zero"},
      {{"check", "--max-file-bytes", "-5"},
       "pellor-tessel check: argument --max-file-bytes: must be greater than zero"},
      {{"watch", "--poll-seconds", "nan"},
       "pellor-tessel watch: argument --poll-seconds: must be greater than zero"},
      {{"check", "--chunk-bytes", "1.5"},
       "pellor-tessel check: argument --chunk-bytes: must be an integer"},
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
       "'protect', 'update', 'status', 'inventory', 'runtime-identity', 'replacement-readiness', "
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
  };
  for (const auto& c : cases) EXPECT_EQ(usage_error(c.argv), c.error);
}

TEST(CommandLine, HelpAndVersionEndEarly) {
  try {
    parse({"--version"});
    FAIL();
  } catch (const EarlyExit& e) {
    EXPECT_EQ(e.text, "pellor-tessel 0.3.0\n");
  }
  try {
    parse({"watch", "--help"});
    FAIL();
  } catch (const EarlyExit& e) {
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
    EXPECT_EQ(e.text.find("--debug"), std::string::npos);
  }
}

TEST(CommandLine, ProgramName) {
  for (const char* name : {"ambrel", "/usr/bin/ambrel", "AMBREL.EXE", "C:\\bin\\Ambrel.exe"})
    EXPECT_EQ(program_name(name), "ambrel") << name;
  for (const char* name : {"pellor-tessel", "ambrel2", "/x/ambrel.d/tool", ""})
    EXPECT_EQ(program_name(name), "pellor-tessel") << name;
}

TEST(CommandLine, Validators) {
  EXPECT_EQ(_positive_integer(" +12 "), 12);
  EXPECT_EQ(_positive_integer("99999999999999999999999"), INT64_MAX);
  EXPECT_THROW(_positive_integer("0x10"), std::invalid_argument);
  EXPECT_EQ(_positive_float("1e-3"), 1e-3);
  EXPECT_TRUE(std::isinf(_positive_float("inf")));
  EXPECT_TRUE(std::isinf(_positive_float("Infinity")));
  EXPECT_THROW(_positive_float("-inf"), std::invalid_argument);
  EXPECT_THROW(_positive_float("0x1p3"), std::invalid_argument);
  EXPECT_TRUE(std::isnan(_any_float("NaN")));
  EXPECT_EQ(_any_float("1."), 1.0);
  EXPECT_EQ(_any_float(" -.5 "), -0.5);
  EXPECT_EQ(_any_float("2E+2"), 200.0);
  for (const char* bad : {".", "1e", "e5", "1.2.3", "--1", "1e+", ""})
    EXPECT_THROW(_any_float(bad), std::invalid_argument) << bad;
  EXPECT_EQ(usage_error({"check", "--max-file-bytes", "-.5"}),
            "pellor-tessel check: argument --max-file-bytes: must be an integer");
}

}  // namespace
}  // namespace pellor_tessel::cli
