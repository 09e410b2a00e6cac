/* SPDX-License-Identifier: Zlib
 *
 * Loaded into the quelbo tool ahead of the C library (LD_PRELOAD), to make a
 * save fail at run time: the Nth rename (QUELBO_FAIL_RENAME=N) fails with
 * EIO, after the shell command QUELBO_BEFORE_FAIL has run (another program
 * saving meanwhile). Every other rename is the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>

int rename(const char *from, const char *to) {
  static int calls;
  int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  const char *nth = getenv("QUELBO_FAIL_RENAME");
  if (nth && ++calls == atoi(nth)) {
    const char *before = getenv("QUELBO_BEFORE_FAIL");
    unsetenv("LD_PRELOAD");
    if (before && system(before) != 0) abort();
    errno = EIO;
    return -1;
  }
  return real(from, to);
}
