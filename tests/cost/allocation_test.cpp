// SPDX-License-Identifier: Zlib
//
// Heap allocations per call, counted by replacing the global operator new:
// the library's C++ allocations resolve to it. A save and a load of a normal
// value file allocate nothing (short strings stay within the string itself).
#include <gtest/gtest.h>


#include "cases/dlopen_library.h"

#include "cost/counting_new.h"

namespace qc = quelbo_cases;

TEST(Cost, SaveAndLoadAllocateAtMostOnce) {
  const qc::Library lib = qc::dlopen_library(QUELBO_LIBRARY);
  const auto save = lib.save;
  const auto load = lib.load;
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
