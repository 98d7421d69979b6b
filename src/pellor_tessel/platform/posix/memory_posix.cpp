#include <cstdint>
#include <cstdlib>  // first: it tells which C library this is

#include "pellor_tessel/platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace pellor_tessel::platform {

void prepare_process_memory() noexcept {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // The heap is grown ahead by 16 MiB (address space only) and that part marked for large
  // pages; what grows later gets ordinary ones. Large pages cover only whole aligned 2 MiB
  // blocks, so the heap is first filled up to such a boundary by a block that is never used
  // (and never touched beyond its header): what follows is allocated from large pages.
  constexpr std::size_t AHEAD = std::size_t{16} << 20;
  [[maybe_unused]] constexpr uintptr_t LARGE = uintptr_t{2} << 20;  // unused before glibc 2.33
  constexpr uintptr_t PAGE = 4096;
  mallopt(M_TOP_PAD, static_cast<int>(AHEAD));
  char* const before = static_cast<char*>(sbrk(0));
  void* volatile grow = std::malloc(std::size_t{256} << 10);  // volatile: kept by the compiler
  std::free(grow);
  char* const after = static_cast<char*>(sbrk(0));
  const auto failed = [](const char* at) {  // sbrk's (void*)-1
    return reinterpret_cast<uintptr_t>(at) == UINTPTR_MAX;
  };
  if (failed(before) || failed(after) || after < before + AHEAD / 2) return;
  const auto offset = [](const char* at, uintptr_t unit) {  // bytes to the next multiple of unit
    return static_cast<std::size_t>((unit - reinterpret_cast<uintptr_t>(at) % unit) % unit);
  };
  char* const start = before + offset(before, PAGE);
  if (madvise(start, static_cast<std::size_t>(after - start), MADV_HUGEPAGE) != 0) return;
#if __GLIBC_PREREQ(2, 33)
  // The free top of the heap (whose size the allocator reports) is where new blocks come from;
  // the filler takes it up to just short of the next boundary.
  const std::size_t top_size = mallinfo2().keepcost;
  if (top_size > 2 * AHEAD) return;  // not the heap grown above
  const std::size_t gap = offset(after - top_size, LARGE);
  // Kept for the life of the process (and volatile, so that the compiler keeps it at all).
  static void* volatile filler = nullptr;
  if (gap > PAGE && !filler) filler = std::malloc(gap - 64);
#endif
#endif
#endif
}

}  // namespace pellor_tessel::platform
