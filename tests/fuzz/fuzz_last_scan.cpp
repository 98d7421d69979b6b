// The last-scan loader on arbitrary file content: it returns a summary or an error, never both,
// and never throws.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/status/last_scan.hpp"

using namespace pellor_tessel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string state = [] {
    char templ[] = "/tmp/pt-fuzz-last-scan-XXXXXX";
    return std::string(::mkdtemp(templ));
  }();
  atomic_write_bytes(status::last_scan_path(state), std::string(reinterpret_cast<const char*>(data), size));
  const auto loaded = status::load_last_scan(state);
  if (loaded.summary.has_value() == loaded.error.has_value()) std::abort();
  if (loaded.summary && loaded.summary->size() != 7) std::abort();
  return 0;
}
