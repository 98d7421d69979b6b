// The feed state reader on arbitrary file content, alone and through inspection of a state
// directory whose feed document is a valid feed signed by the fuzz-only key: the reader refuses
// with FeedError or returns an object; inspection never throws and reports "valid" only for a
// state that agrees with the document.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_test_key.hpp"
#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/digest.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/core/state_folder.hpp"
#include "pellor_tessel/feed/feed_store.hpp"
#include "pellor_tessel/platform/platform.hpp"

using namespace pellor_tessel;

namespace {
struct Fixture {
  std::string state_dir;
  std::string keyring_path;
  std::string payload_sha256;
};

Fixture make_fixture() {
  const fuzz::TestSigner signer;
  char templ[] = "/tmp/pt-fuzz-feed-state-XXXXXX";
  Fixture f;
  f.state_dir = ::mkdtemp(templ);
  f.keyring_path = join_path(f.state_dir, "trusted_keys.json");
  atomic_write_json(f.keyring_path, signer.keyring_document());
  json::Value rules = json::Value::array();
  rules.push_back(json::Value{{"id", "fuzz:literal"},
                              {"name", "Fuzz literal"},
                              {"description", "fuzz rule"},
                              {"source", "fuzz"},
                              {"kind", "literal"},
                              {"severity", "high"},
                              {"value", "ZnV6eg=="}});
  const json::Value payload{{"schema", feed::PAYLOAD_SCHEMA},
                            {"sequence", 7},
                            {"generated_at", "2025-12-31T00:00:00Z"},
                            {"expires_at", "2026-01-30T00:00:00Z"},
                            {"rules", std::move(rules)}};
  f.payload_sha256 = sha256_hex(json::canonical_json_bytes(payload));
  atomic_write_json(feed_document_path(f.state_dir), signer.envelope(payload));
  return f;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixture = make_fixture();
  static const UtcTime now = fuzz::fixed_now();
  const std::string state_path = feed_state_path(fixture.state_dir);
  {
    // A plain write: the reader is under test here, not durability.
    std::ofstream out(state_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  bool readable = false;
  try {
    const auto state = feed::read_feed_state(StateFolder(fixture.state_dir, "feed", false));
    if (!state || !state->is_object()) std::abort();
    if (size > feed::MAX_STATE_BYTES) std::abort();
    readable = true;
  } catch (const FeedError&) {
  }
  const feed::FeedInspection inspection =
      feed::inspect_feed(fixture.state_dir, fixture.keyring_path, now);
  const feed::FeedStatus& status = inspection.status;
  if (status.state == feed::FeedState::Valid) {
    if (!readable || status.error || status.sequence != 7 ||
        status.payload_sha256 != fixture.payload_sha256 || inspection.rules.size() != 1)
      std::abort();
  } else if (status.state == feed::FeedState::Invalid) {
    if (!status.error || status.error->empty() || !inspection.rules.empty() || status.sequence)
      std::abort();
  } else {
    std::abort();
  }
  return 0;
}
