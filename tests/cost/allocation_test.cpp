// SPDX-License-Identifier: Zlib
//
// Heap allocations per call, counted by replacing the global operator new:
// the library's C++ allocations resolve to it. A save (changed or not) and a
// load, of a value file or of a missing one, allocate nothing: the library
// works on fixed buffers of its own.
#include <gtest/gtest.h>

#include "cases/dlopen_library.h"
#include "cost/counting_new.h"

namespace qc = quelbo_cases;

TEST(Cost, SaveAndLoadAllocateNothing) {
  const qc::Library lib = qc::dlopen_library(QUELBO_LIBRARY);
  qc::ScratchFolder here;
  lib.save(1.0, "key");  // whatever the first call of a process sets up
  lib.load("key");
  for (double value : {0.0, -2147483648.0, 1234.7, 1234.7}) {
    const long before = heap_allocations.load();
    lib.save(value, "key");
    const long saved = heap_allocations.load();
    lib.load("key");
    lib.load("none");
    const long loaded = heap_allocations.load();
    EXPECT_EQ(saved - before, 0) << "save of " << value;
    EXPECT_EQ(loaded - saved, 0) << "loads after a save of " << value;
  }
}
