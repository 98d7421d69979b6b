/*
 * Turns a process's arguments into one command run and one exit code. entrypoint does the platform
 * setup and hands the words after the program path to main, which parses them, runs the handler of
 * the chosen leaf command and returns its code. Exceptions are the other way out: early exits and
 * usage errors are answered in main itself, and the rest goes to report_failure, which picks the
 * exit code and the output stream. The failure reporters flush standard output before they write
 * to standard error, so that the two keep their order on a shared terminal.
 */
#include "pellor_tessel/cli/cli.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/text.hpp"
#include "pellor_tessel/platform/memory.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::cli {
namespace {

json::Value error_document(const std::string& error, const std::string& message) {
  return json::Value{{"schema", "pellor.tessel.error.v1"}, {"error", error}, {"message", message}};
}

// Name of an unexpected failure's kind, as shown after "unexpected failure: ".
std::string failure_kind(const std::exception& e) {
  // The three tested classes sit on separate branches of the standard hierarchy, so the order of
  // the tests does not matter. A std::out_of_range is a logic_error and gives "internal error"; a
  // plain std::runtime_error matches none and reaches the last line.
  if (dynamic_cast<const std::system_error*>(&e)) return "system error";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
  if (dynamic_cast<const std::logic_error*>(&e)) return "internal error";
  return "runtime error";
}

std::string type_name(const std::exception& e) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so std::free has to release it. On a nonzero
  // status the mangled name is returned instead.
  const std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

// Operating-system failures that a user meets and mends (a full disk or quota, no
// permission, a read-only file system, a link, a special file, a file or a folder in place of
// what the program keeps): expected failures in the system's words, not faults of the program.
bool user_condition(const std::exception& e) {
  const auto* os = dynamic_cast<const OsError*>(&e);
  if (!os) return false;
  switch (os->err()) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EFBIG:
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case ENXIO:
    case ENOTDIR:
    case EISDIR:
    case EEXIST:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

void report_expected(const char* class_name, const std::string& message, bool json) {
  std::cout.flush();
  // In JSON mode the error document goes to standard output, where a consumer also reads results;
  // the plain form goes to standard error.
  if (json) {
    emit_json(error_document(class_name, message));
  } else {
    std::cerr << "error: " << text::console_text(message) << "\n";
  }
}

void flush_all() {
  std::cout.flush();
  std::cerr.flush();
}

int report_interrupt() {
  std::cout.flush();
  std::cerr << "Interrupted.\n";
  std::cerr.flush();
  return EXIT_INTERRUPTED;
}

// The failure contract for anything a handler lets escape.
int report_failure(const std::exception_ptr& failure, bool json, bool debug) {
  // Rethrowing lets the catch clauses sort the failure by type. The first match wins, so the
  // specific types must stay above std::exception.
  try {
    std::rethrow_exception(failure);
  } catch (const Interrupted&) {
    return report_interrupt();
  } catch (const PellorTesselError& e) {
    report_expected(e.class_name(), e.what(), json);
  } catch (const std::exception& e) {
    std::cout.flush();
    // A failure that arrives after an interrupt was requested counts as the interrupt, with exit
    // code 130, whatever its own type.
    if (platform::interrupt_requested()) return report_interrupt();
    if (user_condition(e)) {
      // "error: {path}: {text}", as the program's own refusals read.
      report_expected("PellorTesselError", e.what(), json);
      flush_all();
      return EXIT_INCOMPLETE;
    }
    const std::string kind = failure_kind(e);
    // Debug mode is tested before JSON mode: with both set, the type and text go to standard error
    // and no document is written.
    if (debug) {
      std::cerr << "unhandled failure: " << type_name(e) << "\n"
                << kind << ": " << text::console_text(e.what()) << "\n";
      std::cerr.flush();
      return 1;
    }
    const std::string message = "unexpected failure: " + kind + ": " + e.what();
    if (json) {
      emit_json(error_document("UnexpectedError", message));
    } else {
      std::cerr << text::console_text(message) << "\n";
    }
  }
  flush_all();
  return EXIT_INCOMPLETE;
}

}  // namespace

// Takes the last path component, drops its last extension and lowers the case: "C:\bin\Ambrel.EXE"
// becomes "Ambrel.EXE", "Ambrel", then "ambrel". A dot in first place is kept, so ".ambrel" is no
// match and gives the default name.
std::string program_name(const std::string& invoked_path) {
  std::string name = invoked_path;
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "ambrel" ? "ambrel" : "pellor-tessel";
}

ParsedArguments parse_arguments(const std::vector<std::string>& arguments,
                                const std::string& prog) {
  return parse_command_line(command_tree(), arguments, prog);
}

std::string state_dir(const GlobalOptions& global) {
  return absolute_unnormalized(global.state_dir ? *global.state_dir : default_state_dir());
}

std::string keyring_path(const GlobalOptions& global, const std::string& state_dir) {
  return resolve_keyring_path(state_dir, global.keyring);
}

void emit_json(const json::Value& value) {
  std::cout << json::readable_json(value) << '\n';
  std::cout.flush();
}

int main(const std::vector<std::string>& arguments, const std::string& invoked_path) {
  // Declared outside the try so that the last handler can still ask for --json and --debug. If
  // parsing itself threw, it is the empty value and both count as not given.
  ParsedArguments parsed;
  try {
    parsed = parse_arguments(arguments, program_name(invoked_path));
    const int code = parsed.leaf().run(parsed);
    flush_all();
    return code;
  } catch (const EarlyExit& e) {
    std::cout << e.text;
    std::cout.flush();
    return EXIT_OK;
  } catch (const UsageError& e) {
    std::cerr << e.usage << e.prog << ": error: " << text::console_text(e.message) << "\n";
    std::cerr.flush();
    return EXIT_INCOMPLETE;
  } catch (...) {
    return report_failure(std::current_exception(), wants_json(parsed), parsed.has("--debug"));
  }
}

int entrypoint(int argc, char** argv) {
  platform::prepare_process_memory();
  platform::install_interrupt_handlers();
  std::ios::sync_with_stdio(true);
  const std::vector<std::string> words = platform::command_line_arguments(argc, argv);
  // The first word is the program path. Without any words the offset must be 0, because begin() +
  // 1 is out of range for an empty vector.
  const std::vector<std::string> arguments(words.begin() + (words.empty() ? 0 : 1), words.end());
  return main(arguments, words.empty() ? "pellor-tessel" : words.front());
}

}  // namespace pellor_tessel::cli
