// SPDX-License-Identifier: Zlib
//
// Children for fault tests (POSIX): a body run in a child process under a
// time bound, so that a hang fails the test instead of stalling the run, and
// a way for such a child to give up root, under which permissions do not
// bind.
#ifndef QUELBO_CHILD_PROCESS_H
#define QUELBO_CHILD_PROCESS_H

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <vector>

namespace quelbo_cases {

// The child's exit code, or -1 when it was killed (by SIGALRM after
// `seconds` among others).
inline int in_child(unsigned seconds, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child: as root, become nobody.
inline void become_nobody() {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
}

// Users for tests where two people share a folder (Debian's fixed IDs).
constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;
constexpr uid_t DAEMON = 1;
constexpr gid_t GAMES = 60;

// In a child: as root, become uid with primary group gid and exactly the
// supplementary groups given.
inline void become(uid_t uid, gid_t gid, std::initializer_list<gid_t> groups = {}) {
  if (geteuid() != 0) return;
  const std::vector<gid_t> list(groups);
  if (setgroups(list.size(), list.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
}

}  // namespace quelbo_cases

#endif  // QUELBO_CHILD_PROCESS_H
