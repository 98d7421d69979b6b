// The helper's lifetime, the same on every system: each system's file starts it and says how it
// ended (finish), which is all that moving and destroying one need.
#include "pellor_tessel/platform/helper_process.hpp"

#include <utility>

namespace pellor_tessel::platform {

HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    if (state_) (void)finish(true);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

HelperProcess::~HelperProcess() {
  if (state_) (void)finish(true);
}

bool HelperProcess::started() const {
  return state_ != nullptr;
}

}  // namespace pellor_tessel::platform
