// SPDX-License-Identifier: Zlib
//
// A file server holds a lease on a file it serves (SMB oplocks, NFS
// delegations; F_SETLEASE on Linux): an open that conflicts with it fails at
// once without waiting (O_NONBLOCK) and the holder is told to let go.
#ifndef QUELBO_TESTS_LEASE_HOLDER_H
#define QUELBO_TESTS_LEASE_HOLDER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cases/fault_tests.h"

namespace quelbo_cases {

// Holds a lease of type (F_RDLCK, F_WRLCK) on NAME in a child; on the break
// (SIGIO) it lets go after release_ms, or never (-1: a holder that keeps it
// beyond any wait). held: the child took the lease.
struct LeaseHolder {
  pid_t pid = -1;
  bool held = false;
  LeaseHolder(int type, int release_ms) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid = fork();
    if (pid == 0) {
      alarm(20);
      static volatile sig_atomic_t broken = 0;
      signal(SIGIO, [](int) { broken = 1; });
      const int fd = open(NAME, type == F_RDLCK ? O_RDONLY : O_RDWR);
      const char held_now = fd >= 0 && fcntl(fd, F_SETLEASE, type) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &held_now, 1);
      while (!broken) pause();
      if (release_ms >= 0) {
        usleep(static_cast<useconds_t>(release_ms) * 1000);
        fcntl(fd, F_SETLEASE, F_UNLCK);
      }
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    held = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  ~LeaseHolder() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace quelbo_cases

#endif
