#include "pellor_tessel/platform/memory.hpp"

namespace pellor_tessel::platform {

void prepare_process_memory() noexcept {
  // The Windows heap keeps freed memory for reuse by itself; large pages need a privilege that
  // ordinary users do not hold.
}

}  // namespace pellor_tessel::platform
