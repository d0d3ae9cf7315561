// The allocator's room for the calling thread, made once when the thread starts.
//
// glibc gives each thread's allocations an arena whose heap is grown, the first time it
// reaches each new size, by an mprotect that takes the process's address-space lock for
// writing. A thread that allocates its first few megabytes quickly (a stream's reader and
// streaming threads, the store's writer) made thousands of them, and every other thread
// that touched a new page meanwhile waited for the lock. ReserveThreadHeap grows the
// calling thread's arena by kThreadHeapReserve at once and frees it again: the pages go
// back to the system, and later growth up to that size needs no mprotect.
//
// Threads: call it on the thread itself, before its work. Elsewhere than glibc, and under
// a sanitizer, it does nothing.
#pragma once

#include <cstddef>

namespace rezaza::base {

// How far a thread's arena is grown at its start.
inline constexpr std::size_t kThreadHeapReserve = 8u << 20;  // 8 MiB

void ReserveThreadHeap();

}  // namespace rezaza::base
