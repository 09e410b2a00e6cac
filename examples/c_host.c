/* SPDX-License-Identifier: Zlib */
/* A host in C: loads Quelbo at run time, saves a number and loads it back. */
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
  save(1234.7, "hiscore");
  printf("saved 1234.7 under \"hiscore\", loaded %.1f\n", load("hiscore"));
  dlclose(lib);
  return 0;
}
