// The argument grammar on arbitrary argument lists (NUL-separated): it parses, asks for help or
// version, or reports a usage error; nothing else.
#include <cstdint>
#include <string>
#include <vector>

#include "pellor_tessel/cli/cli.hpp"

using namespace pellor_tessel::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) args.push_back(current);
  try {
    const ParsedArguments parsed = parse_arguments(args, "pellor-tessel");
    if (parsed.commands().empty()) __builtin_trap();  // a parsed line always names a command
  } catch (const UsageError&) {
  } catch (const EarlyExit&) {
  }
  return 0;
}
