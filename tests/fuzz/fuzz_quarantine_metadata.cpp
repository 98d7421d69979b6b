// Quarantine metadata reading on arbitrary content: a state directory with a fixed device root
// and one entry directory whose metadata.json is the input. The first input byte picks how far
// the document is made to reach: 0 as given; 1 with a metadata MAC computed under the device
// root, so mutations reach the envelope and provenance checks; 2 also with a freshly built
// provenance record. Listing never throws and gives exactly one record (an entry or an error).
// The entry directory holds a legacy content file but no encrypted one, so a restore either
// fails with QuarantineError and leaves nothing in the destination directory, or (legacy
// metadata that describes that file) restores exactly its bytes and records the restore.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "pellor_tessel/core/atomic_file.hpp"
#include "pellor_tessel/core/errors.hpp"
#include "pellor_tessel/core/json.hpp"
#include "pellor_tessel/core/paths.hpp"
#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/vault/cairn.hpp"
#include "pellor_tessel/vault/crypto_vault.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

using namespace pellor_tessel;

namespace {
constexpr const char* ENTRY_ID = "0f1e2d3c-4b5a-4968-8776-5a4b3c2d1e0f";
constexpr std::string_view LEGACY_CONTENT = "legacy recovery copy\n";

struct Fixture {
  std::string state_dir;
  std::string metadata_path;
  std::string restore_dir;
};

Fixture make_fixture() {
  char templ[] = "/tmp/pt-fuzz-quarantine-XXXXXX";
  Fixture f;
  f.state_dir = ::mkdtemp(templ);
  // A fixed device root, so the committed seeds keep their valid MACs.
  const std::string key(vault::KEY_BYTES, '\x5a');
  atomic_write_json(vault::device_root_path(f.state_dir),
                    json::Value{{"schema", vault::DEVICE_KEY_SCHEMA},
                                {"protection", vault::PROTECTION_PREVIEW},
                                {"protected_key", vault::base64_encode(key)}});
  const std::string entry_dir = join_path(quarantine_entries_dir(f.state_dir), ENTRY_ID);
  platform::make_directories(entry_dir);
  atomic_write_bytes(join_path(entry_dir, vault::LEGACY_CONTENT_NAME), LEGACY_CONTENT);
  f.metadata_path = join_path(entry_dir, vault::METADATA_NAME);
  f.restore_dir = join_path(f.state_dir, "restore");
  platform::make_directories(f.restore_dir);
  return f;
}

const std::string* text_member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  return v && v->is_string() ? &v->as_string() : nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture fixture = make_fixture();
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  std::string document(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode != 0) {
    try {
      json::Value metadata = json::strict_json_loads(document);
      if (metadata.is_object()) {
        const std::string* id = text_member(metadata, "id");
        const std::string* sha256 = text_member(metadata, "sha256");
        const std::string* created = text_member(metadata, "created_at");
        if (mode == 2 && id && sha256 && created)
          metadata.set("cairn", vault::create_quarantine_record(*id, *sha256, *created));
        const vault::DeviceRoot device = vault::load_device_root(fixture.state_dir, false);
        document = json::readable_json(vault::sign_metadata(device, metadata));
      }
    } catch (const json::ParseError&) {
    } catch (const QuarantineError&) {
    }
  }
  {
    // A plain write: the reader is under test here, not durability.
    std::ofstream out(fixture.metadata_path, std::ios::binary | std::ios::trunc);
    out.write(document.data(), static_cast<std::streamsize>(document.size()));
  }
  const vault::EntryListing listing = vault::list_entries(fixture.state_dir);
  if (listing.entries.size() + listing.errors.size() != 1) std::abort();
  for (const auto& entry : listing.entries) {
    const std::string* id = text_member(entry, "id");
    if (!id || *id != ENTRY_ID || !entry.find("restore_count") || !entry.find("encrypted"))
      std::abort();
  }

  const std::string destination = join_path(fixture.restore_dir, "restored");
  bool restored = false;
  try {
    const json::Value result = vault::restore_entry(ENTRY_ID, fixture.state_dir, destination);
    restored = true;
    if (listing.entries.size() != 1 || !(*result.find("encrypted") == json::Value(false)))
      std::abort();
  } catch (const QuarantineError&) {
  }
  const std::vector<std::string> left = platform::list_directory(fixture.restore_dir);
  if (!restored) {
    if (!left.empty()) std::abort();
    return 0;
  }
  if (left != std::vector<std::string>{"restored"}) std::abort();
  {
    std::ifstream in(destination, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes != LEGACY_CONTENT) std::abort();
  }
  platform::unlink_path(destination);
  const vault::EntryListing after = vault::list_entries(fixture.state_dir);
  if (after.entries.size() != 1 || !(*after.entries[0].find("state") == json::Value("restored")))
    std::abort();
  return 0;
}
