/* SPDX-License-Identifier: Zlib */
/* Loads the library, warms it up, then saves once and loads once between
 * marker calls (close of a negative descriptor, which strace shows as is),
 * so that a trace shows exactly the system calls of one save and one load.
 * usage: syscall_probe LIBRARY FOLDER */
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include "Quelbo.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  void *lib = dlopen(argv[1], RTLD_NOW);
  if (!lib || chdir(argv[2]) != 0) return 2;
  QuelboSaveFn save;
  QuelboLoadFn load;
  *(void **)&save = dlsym(lib, "ZA");
  *(void **)&load = dlsym(lib, "OD");
  if (!save || !load) return 2;
  save(1.0, "probe");
  load("probe");
  close(-101);
  save(-2147483648.0, "probe");
  close(-102);
  const double loaded = load("probe");
  close(-103);
  save(-2147483648.0, "probe"); /* unchanged */
  close(-104);
  return loaded == -2147483648.0 ? 0 : 1;
}
