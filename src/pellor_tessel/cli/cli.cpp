#include "pellor_tessel/cli/cli.hpp"

#include <cstdio>
#include <iostream>
#include <typeinfo>

#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::cli {
namespace {

json::Value error_document(const std::string& error, const std::string& message) {
  return json::Value{{"schema", "pellor.tessel.error.v1"}, {"error", error}, {"message", message}};
}

// Name of an unexpected failure's kind, as shown after "unexpected failure: ".
std::string failure_kind(const std::exception& e) {
  if (dynamic_cast<const OsError*>(&e) || dynamic_cast<const std::system_error*>(&e))
    return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::domain_error*>(&e)) return "ValueError";
  if (dynamic_cast<const std::logic_error*>(&e)) return "LogicError";
  return "RuntimeError";
}

void flush_all() {
  std::cout.flush();
  std::cerr.flush();
}

}  // namespace

std::string _state_dir(const Args& args) {
  if (args.state_dir) return absolute_unnormalized(*args.state_dir);
  return absolute_unnormalized(default_state_dir());
}

std::string _keyring_path(const Args& args, const std::string& state_dir) {
  return resolve_keyring_path(state_dir, args.keyring);
}

void _emit_json(const json::Value& value) {
  std::string text = json::readable_json(value);
  text += '\n';
  std::cout << text;
  std::cout.flush();
}

int main(const std::vector<std::string>& arguments, const std::string& invoked_path) {
  const std::string prog = program_name(invoked_path);
  Args args;
  try {
    args = parse_arguments(arguments, prog);
  } catch (const EarlyExit& e) {
    std::cout << e.text;
    std::cout.flush();
    return EXIT_OK;
  } catch (const UsageError& e) {
    std::cerr << e.usage << e.prog << ": error: " << e.message << "\n";
    std::cerr.flush();
    return EXIT_INCOMPLETE;
  }
  try {
    const int code = args.handler(args);
    flush_all();
    return code;
  } catch (const Interrupted&) {
    std::cout.flush();
    std::cerr << "Interrupted.\n";
    std::cerr.flush();
    return EXIT_INTERRUPTED;
  } catch (const PellorTesselError& e) {
    std::cout.flush();
    if (args.json) {
      _emit_json(error_document(e.class_name(), e.what()));
    } else {
      std::cerr << "error: " << e.what() << "\n";
    }
    flush_all();
    return EXIT_INCOMPLETE;
  } catch (const std::exception& e) {
    std::cout.flush();
    if (platform::interrupt_requested()) {
      std::cerr << "Interrupted.\n";
      std::cerr.flush();
      return EXIT_INTERRUPTED;
    }
    const std::string kind = failure_kind(e);
    if (args.debug) {
      std::cerr << "Traceback (unhandled failure)\n  raised as " << typeid(e).name() << "\n"
                << kind << ": " << e.what() << "\n";
      std::cerr.flush();
      return 1;
    }
    const std::string message = "unexpected failure: " + kind + ": " + e.what();
    if (args.json) {
      _emit_json(error_document("UnexpectedError", message));
    } else {
      std::cerr << message << "\n";
    }
    flush_all();
    return EXIT_INCOMPLETE;
  }
}

int entrypoint(int argc, char** argv) {
  platform::install_interrupt_handlers();
  std::ios::sync_with_stdio(true);
  const std::vector<std::string> words = platform::command_line_arguments(argc, argv);
  const std::vector<std::string> arguments(words.begin() + (words.empty() ? 0 : 1), words.end());
  return main(arguments, words.empty() ? "pellor-tessel" : words.front());
}

}  // namespace pellor_tessel::cli
