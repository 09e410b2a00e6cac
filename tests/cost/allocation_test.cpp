// Heap allocations per call, counted by replacing the global operator new:
// the library's C++ allocations resolve to it. A save and a load of a normal
// value file allocate nothing (short strings stay within the string itself).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "cases/quelbo_cases.h"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qc = quelbo_cases;

TEST(Cost, SaveAndLoadAllocateAtMostOnce) {
  void* handle = dlopen(QUELBO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  const auto save = reinterpret_cast<QuelboSaveFn>(dlsym(handle, "ZA"));
  const auto load = reinterpret_cast<QuelboLoadFn>(dlsym(handle, "OD"));
  qc::ScratchFolder here;
  save(1.0, "key");  // warm up
  load("key");
  for (double value : {0.0, -2147483648.0, 1234.7}) {
    const long before = allocations.load();
    save(value, "key");
    const long saved = allocations.load();
    load("key");
    const long loaded = allocations.load();
    EXPECT_LE(saved - before, 1) << "save of " << value;
    EXPECT_LE(loaded - saved, 1) << "load of " << value;
  }
}
