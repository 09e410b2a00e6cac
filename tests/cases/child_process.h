// SPDX-License-Identifier: Zlib
//
// Children for fault tests (POSIX): a body run in a child process under a
// time bound, so that a hang fails the test instead of stalling the run, and
// a way for such a child to give up root, under which permissions do not
// bind.
#ifndef QUELBO_CHILD_PROCESS_H
#define QUELBO_CHILD_PROCESS_H

#include <grp.h>
#include <pwd.h>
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

// Users and groups for tests where two people share a folder, looked up by
// name: the unprivileged user and its group, and a second user and a group
// the first may be given. (uid_t)-1 where the system has no such name.
inline uid_t user_id(const char* name) {
  const passwd* user = getpwnam(name);
  return user ? user->pw_uid : static_cast<uid_t>(-1);
}
inline gid_t users_group(const char* name) {
  const passwd* user = getpwnam(name);
  return user ? user->pw_gid : static_cast<gid_t>(-1);
}
inline gid_t group_id(const char* name) {
  const group* found = getgrnam(name);
  return found ? found->gr_gid : static_cast<gid_t>(-1);
}
inline const uid_t NOBODY = user_id("nobody");
inline const gid_t NOGROUP = users_group("nobody");
inline const uid_t DAEMON = user_id("daemon");
inline const gid_t DAEMON_GROUP = users_group("daemon");
inline const gid_t GAMES = group_id("games");

// In a child: as root, become uid with primary group gid and exactly the
// supplementary groups given.
inline void become(uid_t uid, gid_t gid, std::initializer_list<gid_t> groups = {}) {
  if (geteuid() != 0) return;
  const std::vector<gid_t> list(groups);
  if (setgroups(list.size(), list.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
}

// In a child: as root, become the unprivileged user, with its own group only.
inline void become_nobody() { become(NOBODY, NOGROUP); }

}  // namespace quelbo_cases

#endif  // QUELBO_CHILD_PROCESS_H
