/* SPDX-License-Identifier: Zlib */
/* A host in C: loads Quelbo at run time, saves the four example values in
 * the current folder, loads them back, and exits 1 if any differs.
 * usage: c_host PATH-TO-LIBRARY */
#include <dlfcn.h>
#include <stdio.h>

#include "Quelbo.h"

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "./libQuelbo.so";
  void *lib = dlopen(path, RTLD_NOW);
  if (!lib) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  QuelboSaveFn save;
  QuelboLoadFn load;
  /* POSIX's way of turning dlsym's object pointer into a function pointer. */
  *(void **)&save = dlsym(lib, "ZA");
  *(void **)&load = dlsym(lib, "OD");
  if (!save || !load) {
    fprintf(stderr, "%s lacks ZA or OD\n", path);
    return 1;
  }
  /* Keys are bytes: "\xE9t\xE9" is "été" in Latin-1. */
  static const struct {
    const char *key;
    double value, expected;
  } examples[] = {
      {"hiscore", 1234.7, 1234.0},
      {"lives", 3.0, 3.0},
      {"\xE9t\xE9", -42.9, -42.0},
      {"A-_", 2147483647.0, 2147483647.0},
  };
  int failed = 0;
  for (size_t i = 0; i < sizeof examples / sizeof examples[0]; ++i) {
    save(examples[i].value, examples[i].key);
    const double loaded = load(examples[i].key);
    printf("saved %.1f, loaded %.1f\n", examples[i].value, loaded);
    failed |= loaded != examples[i].expected;
  }
  const double missing = load("no such key");
  printf("a missing key loads %.1f\n", missing);
  dlclose(lib);
  return failed || missing != 0.0;
}
