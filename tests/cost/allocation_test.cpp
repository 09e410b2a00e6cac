// Heap allocations per call, counted by replacing the global operator new:
// the library's C++ allocations resolve to it. A save and a load of a normal
// value file allocate nothing (short strings stay within the string itself).
#include <dlfcn.h>
#include <gtest/gtest.h>


#include "cases/quelbo_cases.h"

#include "cost/counting_new.h"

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
    const long before = heap_allocations.load();
    save(value, "key");
    const long saved = heap_allocations.load();
    load("key");
    const long loaded = heap_allocations.load();
    EXPECT_LE(saved - before, 1) << "save of " << value;
    EXPECT_LE(loaded - saved, 1) << "load of " << value;
  }
}
