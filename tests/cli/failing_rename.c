/* SPDX-License-Identifier: Zlib
 *
 * Loaded into the quelbo tool ahead of the C library (LD_PRELOAD), to make a
 * save fail at run time: the Nth rename or renameat (QUELBO_FAIL_RENAME=N) fails with
 * EIO, after the shell command QUELBO_BEFORE_FAIL has run (another program
 * saving meanwhile). With QUELBO_FAIL_READS_AFTER_RENAME, every read after
 * the first rename that succeeds fails with EIO: a disk that fails just
 * after a save. Every other call is the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

static int renamed;

/* Whether this rename is the one to fail; then it has failed it. */
static int fails_now(void) {
  static int calls;
  const char *nth = getenv("QUELBO_FAIL_RENAME");
  if (!nth || ++calls != atoi(nth)) return 0;
  const char *before = getenv("QUELBO_BEFORE_FAIL");
  unsetenv("LD_PRELOAD");
  if (before && system(before) != 0) abort();
  errno = EIO;
  return 1;
}

int rename(const char *from, const char *to) {
  int (*real)(const char *, const char *);
  *(void **)&real = dlsym(RTLD_NEXT, "rename");
  if (fails_now()) return -1;
  const int done = real(from, to);
  renamed = renamed || done == 0;
  return done;
}

/* Saves rename within the folder they hold. */
int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  int (*real)(int, const char *, int, const char *);
  *(void **)&real = dlsym(RTLD_NEXT, "renameat");
  if (fails_now()) return -1;
  const int done = real(from_dir, from, to_dir, to);
  renamed = renamed || done == 0;
  return done;
}

ssize_t read(int fd, void *buf, size_t size) {
  ssize_t (*real)(int, void *, size_t);
  *(void **)&real = dlsym(RTLD_NEXT, "read");
  if (renamed && getenv("QUELBO_FAIL_READS_AFTER_RENAME")) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, size);
}
