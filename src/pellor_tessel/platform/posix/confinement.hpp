// The part of a helper's confinement that each kernel offers its own way (see
// helper_process.hpp): one implementation per kernel in linux/, darwin/ and other/.
#pragma once

namespace pellor_tessel::platform::confinement {

// Closes every descriptor from `first` on.
void close_descriptors_from(int first) noexcept;
// Restricts the process, for good, to the system calls that computing, reading the descriptors
// it holds or receives, and writing to them need. Throws OsError when it cannot.
void confine_system_calls();
// A few words naming the confinement ("seccomp", ...).
const char* kind();

}  // namespace pellor_tessel::platform::confinement
