/* SPDX-License-Identifier: Zlib
 *
 * Loaded into the quelbo tool ahead of the C library (LD_PRELOAD), to make a
 * save fail at run time: the Nth rename or renameat (QUELBO_FAIL_RENAME=N) fails with
 * EIO, after the shell command QUELBO_BEFORE_FAIL has run (another program
 * saving meanwhile). With QUELBO_FAIL_READS_AFTER_RENAME, every read after
 * the first rename that succeeds fails with EIO: a disk that fails just
 * after a save. With QUELBO_SHORT_READS=N each read gives at most N bytes, as
 * a FUSE file system with direct I/O does before a file's end. With
 * QUELBO_SIGNAL=S and QUELBO_SIGNAL_AT_RENAME=N (and ..._AGAIN_AT_RENAME=M)
 * the process gets signal S right before its Nth (and Mth) rename: while a
 * save lands, and while an import puts back. With QUELBO_FAST_CLOCK each
 * look at the monotonic clock finds a second more gone. Every other call is
 * the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static int renamed;

/* The signal asked for at this rename, if any. */
static void signal_now(void) {
  static int renames;
  const char *sig = getenv("QUELBO_SIGNAL"), *at = getenv("QUELBO_SIGNAL_AT_RENAME"),
             *again = getenv("QUELBO_SIGNAL_AGAIN_AT_RENAME");
  ++renames;
  if (sig && ((at && renames == atoi(at)) || (again && renames == atoi(again)))) kill(getpid(), atoi(sig));
}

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
  signal_now();
  if (fails_now()) return -1;
  const int done = real(from, to);
  renamed = renamed || done == 0;
  return done;
}

/* Saves rename within the folder they hold. */
int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  int (*real)(int, const char *, int, const char *);
  *(void **)&real = dlsym(RTLD_NEXT, "renameat");
  signal_now();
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
  const char *most = getenv("QUELBO_SHORT_READS");
  if (most && size > (size_t)atoi(most)) size = (size_t)atoi(most);
  return real(fd, buf, size);
}

int clock_gettime(clockid_t clock, struct timespec *now) {
  static time_t ahead;
  int (*real)(clockid_t, struct timespec *);
  *(void **)&real = dlsym(RTLD_NEXT, "clock_gettime");
  const int done = real(clock, now);
  if (done == 0 && clock == CLOCK_MONOTONIC && getenv("QUELBO_FAST_CLOCK")) now->tv_sec += ++ahead;
  return done;
}
