// The scanner's side of the archive reader: one confined helper process per scanning thread,
// started when the thread meets its first container and reused for the next ones. A helper
// that crashes, is stopped by its limits or sends anything the decoder refuses leaves that
// container incomplete, and the next container gets a new helper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellor_tessel/archive/protocol.hpp"
#include "pellor_tessel/platform/helper_process.hpp"

namespace pellor_tessel::archive {

struct ReaderSettings {
  Bounds bounds;
  std::string helper_executable;  // empty: this program
};

struct ContainerOutcome {
  uint64_t members = 0;  // members begun, directories and the like included
  // Why the container was not read to the end; nothing when it was.
  std::optional<std::string> incomplete;
};

class ContainerClient {
 public:
  explicit ContainerClient(ReaderSettings settings);
  ContainerClient(const ContainerClient&) = delete;
  ContainerClient& operator=(const ContainerClient&) = delete;

  // Has the helper read the open file `fd` (a container of `size` bytes whose file name is
  // `name`), handing its members to `events`. Throws Interrupted on Ctrl-C; every other failure
  // is in the outcome.
  ContainerOutcome inspect(int fd, uint64_t size, std::string_view name, MemberEvents& events);

 private:
  std::optional<std::string> ensure_started();

  ReaderSettings settings_;
  platform::HelperProcess helper_;
  std::vector<unsigned char> buffer_;
};

}  // namespace pellor_tessel::archive
