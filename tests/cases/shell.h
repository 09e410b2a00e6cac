// SPDX-License-Identifier: Zlib
//
// Shell commands for the tests that drive the system's own tools (mkfs,
// losetup, mount, FUSE daemons).
#ifndef QUELBO_TESTS_SHELL_H
#define QUELBO_TESTS_SHELL_H

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace quelbo_cases {

// The output of a shell command, without its last line ends; its exit
// status in status (-1 where it did not exit).
inline std::string run(const std::string& command, int& status) {
  std::string out;
  status = -1;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int raw = pclose(p);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Whether the shell finds program.
inline bool have(const std::string& program) {
  int status;
  run("command -v " + program + " >/dev/null 2>&1", status);
  return status == 0;
}

}  // namespace quelbo_cases

#endif
