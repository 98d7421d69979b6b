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
  constexpr uintptr_t LARGE = uintptr_t{2} << 20;
  constexpr uintptr_t PAGE = 4096;
  mallopt(M_TOP_PAD, static_cast<int>(AHEAD));
  const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  void* volatile grow = std::malloc(std::size_t{256} << 10);  // volatile: kept by the compiler
  const auto top = reinterpret_cast<uintptr_t>(static_cast<void*>(grow));
  std::free(grow);
  const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  if (before == UINTPTR_MAX || after == UINTPTR_MAX || after < before + AHEAD / 2) return;
  const uintptr_t start = (before + PAGE - 1) & ~(PAGE - 1);
  if (madvise(reinterpret_cast<void*>(start), after - start, MADV_HUGEPAGE) != 0) return;
  // The free top of the heap begins where `grow` did; the filler ends just short of the next
  // boundary (its successor's header lies before it).
  const uintptr_t boundary = (top + LARGE - 1) & ~(LARGE - 1);
  if (top != 0 && boundary - top > PAGE) {
    [[maybe_unused]] static void* const filler = std::malloc(boundary - top - 64);
  }
#endif
#endif
}

}  // namespace pellor_tessel::platform
