/* SPDX-License-Identifier: Zlib
 *
 * Runs one kind of call many times, inside a function of its own, so that
 * callgrind can count just that function's instructions (--toggle-collect):
 * the library's whole user-space work per call, system-call wrappers
 * included. Warm-up calls run outside it.
 * usage: instruction_probe LIBRARY FOLDER changed|unchanged|load COUNT */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "Quelbo.h"

static QuelboSaveFn save;
static QuelboLoadFn load;

/* Every save changes the value (two values of the same length). */
__attribute__((noinline)) void probe_changed(int count) {
  for (int i = 0; i < count; ++i) save(i % 2 ? 1234.0 : 4321.0, "probe");
}

/* Every save finds the file already holding its bytes. */
__attribute__((noinline)) void probe_unchanged(int count) {
  for (int i = 0; i < count; ++i) save(1234.0, "probe");
}

__attribute__((noinline)) double probe_load(int count) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) sum += load("probe");
  return sum;
}

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  void *lib = dlopen(argv[1], RTLD_NOW);
  if (!lib || chdir(argv[2]) != 0) return 2;
  *(void **)&save = dlsym(lib, "ZA");
  *(void **)&load = dlsym(lib, "OD");
  if (!save || !load) return 2;
  const int count = atoi(argv[4]);
  save(4321.0, "probe"); /* warm up every path once */
  save(1234.0, "probe");
  save(1234.0, "probe");
  if (load("probe") != 1234.0) return 1;
  if (strcmp(argv[3], "changed") == 0)
    probe_changed(count);
  else if (strcmp(argv[3], "unchanged") == 0)
    probe_unchanged(count);
  else if (strcmp(argv[3], "load") == 0)
    return probe_load(count) == 1234.0 * count ? 0 : 1;
  else
    return 2;
  return load("probe") == 1234.0 || load("probe") == 4321.0 ? 0 : 1;
}
