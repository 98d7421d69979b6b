// The last-scan loader on arbitrary file content: it returns a summary or an error, never both,
// and never throws.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/status/last_scan.hpp"

using namespace pellor_tessel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string state = [] {
    char templ[] = "/tmp/pt-fuzz-last-scan-XXXXXX";
    const std::string dir(::mkdtemp(templ));
    platform::make_directories(dir + "/status");
    return dir;
  }();
  {
    // A plain write: the loader is under test here, not durability.
    std::ofstream out(status::last_scan_path(state), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto loaded = status::load_last_scan(state);
  if (loaded.summary.has_value() == loaded.error.has_value()) std::abort();
  if (loaded.summary && loaded.summary->size() != 7) std::abort();
  return 0;
}
