// The read-only commands that need neither the state directory nor the keyring: inventory,
// runtime-identity and replacement-readiness.
#include <iostream>

#include "pellor_tessel/cli/cli.hpp"
#include "pellor_tessel/cli/commands.hpp"
#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/inventory/inventory.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/status/readiness.hpp"

namespace pellor_tessel::cli {

// Gathers facts about the host, the running executable or the replacement gates and prints them to
// standard output, as one JSON document or as plain lines. For inventory and readiness, both forms
// draw on the same document, fetched once before the form is chosen. The functions share no state,
// and each returns the exit code of its command.
int command_inventory(bool json) {
  const json::Value doc = inventory::collect_inventory();
  if (json) {
    emit_json(doc);
    return EXIT_OK;
  }
  const json::Value& host = *doc.find("host");
  std::cout << "Adapter: " << doc.find("adapter")->as_string()
            << " (supported=" << (doc.find("supported")->as_bool() ? "true" : "false")
            << ", read-only=true)\n";
  std::cout << "Host: " << host.find("hostname")->as_string() << " | "
            << host.find("system")->as_string() << " " << host.find("release")->as_string() << " | "
            << host.find("machine")->as_string() << "\n";
  for (const auto& o : doc.find("observations")->as_array())
    std::cout << "- " << o.as_string() << "\n";
  return EXIT_OK;
}

int command_runtime_identity(bool json) {
  std::string executable;
  std::string digest;
  // The path lookup and the hashing share one try block, so an OsError from either step is
  // reported with the same message. Both finish before anything is printed, so a failure leaves no
  // partial output.
  try {
    executable = platform::executable_path();
    digest = sha256_file_hex(executable);
  } catch (const OsError& e) {
    throw PellorTesselError(std::string("cannot hash active runtime executable: ") + e.what());
  }
  if (json) {
    emit_json(json::Value{{"schema", "pellor.antivirus.runtime-identity.v1"},
                          {"product", "Pellor Antivirus"},
                          {"engine", "Pellor Tessel"},
                          {"version", VERSION},
                          {"runtime_executable", executable},
                          {"runtime_sha256", digest},
                          {"read_only", true}});
  } else {
    std::cout << "Pellor Antivirus " << VERSION << " runtime: " << executable << " (" << digest
              << ")\n";
  }
  return EXIT_OK;
}

// Returns EXIT_INCOMPLETE on both paths, whatever the document holds, so a script cannot read a
// completed report as approval to replace the current protection.
int command_replacement_readiness(const ReadinessOptions& options) {
  const json::Value doc = status::replacement_readiness(options.platform);
  if (options.json) {
    emit_json(doc);
    return EXIT_INCOMPLETE;
  }
  std::cout << "Ambrel replacement decision: KEEP EXISTING PROTECTION\n";
  std::cout << "Platform programme: " << doc.find("platform")->as_string() << "\n";
  std::cout << "Eligible to replace the current antivirus: no\n";
  std::cout << "Blocking production gates: " << doc.find("gate_counts")->find("not_met")->as_int()
            << "\n";
  // Every blocking gate must carry both id and title, because the results of find are dereferenced
  // without a test.
  for (const auto& g : doc.find("blocking_gates")->as_array())
    std::cout << "- NOT MET " << g.find("id")->as_string() << ": " << g.find("title")->as_string()
              << "\n";
  std::cout << doc.find("next_action")->as_string() << "\n";
  return EXIT_INCOMPLETE;
}

}  // namespace pellor_tessel::cli
