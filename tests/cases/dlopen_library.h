// SPDX-License-Identifier: Zlib
//
// Opens the library as a POSIX host does: dlopen by file name, then ZA and
// OD looked up by name.
#ifndef QUELBO_DLOPEN_LIBRARY_H
#define QUELBO_DLOPEN_LIBRARY_H

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "cases/quelbo_cases.h"

namespace quelbo_cases {

inline Library dlopen_library(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  const Library lib{reinterpret_cast<QuelboSaveFn>(dlsym(handle, "ZA")),
                    reinterpret_cast<QuelboLoadFn>(dlsym(handle, "OD"))};
  if (!lib.save || !lib.load) throw std::runtime_error(std::string(path) + " lacks ZA or OD");
  return lib;
}

#ifdef QUELBO_LIBRARY
// The library this build made, opened once.
inline const Library& built_library() {
  static const Library lib = dlopen_library(QUELBO_LIBRARY);
  return lib;
}
#endif

}  // namespace quelbo_cases

#endif  // QUELBO_DLOPEN_LIBRARY_H
