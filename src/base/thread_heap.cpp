#include "base/thread_heap.h"

#include <array>
#include <cstdlib>

namespace rezaza::base {

void ReserveThreadHeap() {
  // Under a sanitizer its own allocator stands in for glibc's: nothing to grow.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Blocks under glibc's smallest mmap threshold (128 KiB), so that they come from the
  // thread's arena; called through a volatile pointer so that the pairs are not optimized
  // away.
  constexpr std::size_t kBlock = 120u << 10;
  constexpr std::size_t kBlocks = kThreadHeapReserve / kBlock;
  static void* (*volatile const allocate)(std::size_t) = std::malloc;
  static void (*volatile const release)(void*) = std::free;
  std::array<void*, kBlocks> blocks{};
  for (void*& block : blocks) block = allocate(kBlock);
  // The last first, so that each free gives its block back to the top of the heap.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) release(*it);
#endif
}

}  // namespace rezaza::base
