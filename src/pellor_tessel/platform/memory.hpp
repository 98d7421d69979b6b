// How the process takes memory from the system.
#pragma once

namespace pellor_tessel::platform {

// Prepares the allocator of a command that reads and drops megabytes as it starts (the feed,
// its parsed form, the prepared rules): freed memory is kept for reuse instead of handed back,
// and where the system offers large pages the heap asks for them, so that it is faulted in
// 2 MiB at a time rather than 4 KiB at a time (on virtual machines a fault costs microseconds,
// many more under load). Best effort, never fails; call once, first thing.
void prepare_process_memory() noexcept;

}  // namespace pellor_tessel::platform
