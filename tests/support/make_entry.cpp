// pt-make-entry STATE_DIR FILE: quarantines FILE as if a scan had just matched it (its current
// SHA-256 and size, one test rule) and prints the entry's metadata as JSON. Exit 0 on success,
// 3 for a partial outcome (the entry id on standard output), 2 for any other refusal.
#include <iostream>
#include <string>

#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/records.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

using namespace pellor_tessel;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pt-make-entry STATE_DIR FILE\n";
    return 64;
  }
  try {
    const std::string state_dir = absolute_path(argv[1]);
    const std::string path = absolute_path(argv[2]);
    Sha256 sha;
    int64_t size = 0;
    {
      platform::UniqueFd fd = platform::open_read_nofollow(path);
      char buffer[65536];
      while (std::size_t n = platform::read_some(fd.get(), buffer, sizeof buffer, path)) {
        sha.update(buffer, n);
        size += static_cast<int64_t>(n);
      }
    }
    FileFinding finding;
    finding.path = path;
    finding.sha256 = sha.hex_digest();
    finding.size = size;
    finding.severity = Severity::High;
    finding.matches.push_back(RuleMatch{"test:e2e-rule", "E2E test rule", RuleKind::Sha256,
                                        Severity::High, "matched by the end-to-end helper",
                                        "test"});
    std::cout << json::readable_json(vault::quarantine_finding(finding, state_dir)) << "\n";
    return 0;
  } catch (const QuarantinePartialError& e) {
    std::cout << e.entry_id() << "\n";
    std::cerr << "partial: " << e.what() << "\n";
    return 3;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 2;
  }
}
