// SPDX-License-Identifier: Zlib
//
// Replaces the global operator new and delete to count every C++ heap
// allocation in the process; a library loaded into it resolves to these too.
// Include in exactly one source file of a program.
#ifndef QUELBO_COUNTING_NEW_H
#define QUELBO_COUNTING_NEW_H

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long> heap_allocations{0};

// Not inlined: GCC would take the malloc and free inside for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

#endif  // QUELBO_COUNTING_NEW_H
