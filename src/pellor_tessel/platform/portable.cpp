// Platform functions written once over the per-system primitives (UniqueFd::reset,
// random_bytes, interrupt_requested).
#include "pellor_tessel/platform/os_error.hpp"
#include "pellor_tessel/platform/platform.hpp"

namespace pellor_tessel::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  reset();
}

void check_interrupt() {
  if (interrupt_requested()) throw Interrupted();
}

std::string random_text(std::size_t length, std::string_view alphabet) {
  std::string out;
  out.reserve(length);
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  while (out.size() < length) {
    for (unsigned char b : random_bytes(length)) {
      if (b < limit) out += alphabet[b % alphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

}  // namespace pellor_tessel::platform
