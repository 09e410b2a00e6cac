// SPDX-License-Identifier: Zlib
//
// A seccomp filter for one system call, installed in a test's child process
// (Linux, x86): the call fails with a chosen error, as on a kernel or in a
// sandbox without it, or the process dies when the call is made on a given
// descriptor, such as -1 (a descriptor that was never opened or was closed).
#ifndef QUELBO_SYSCALL_FILTER_H
#define QUELBO_SYSCALL_FILTER_H

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace quelbo_cases {

#if defined(__x86_64__)
constexpr std::uint32_t FILTER_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t FILTER_ARCH = AUDIT_ARCH_I386;
#else
constexpr std::uint32_t FILTER_ARCH = 0;
#endif

// false where no filter can be installed (another architecture, qemu-user).
inline bool filter_call(long nr, std::uint32_t action, bool on_descriptor = false, int descriptor = -1) {
  if (FILTER_ARCH == 0) return false;
  // Jumps count the statements skipped, to the final "allow".
  const auto to_allow = [&](int from_end) { return static_cast<unsigned char>(from_end + (on_descriptor ? 2 : 0)); };
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 0, to_allow(3)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, to_allow(1)),
  };
  if (on_descriptor) {
    // The low 32 bits of the first argument (x86 is little-endian): an int.
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(descriptor), 0, 1));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// System call nr fails with error from now on.
inline bool refuse_call(long nr, int error) {
  return filter_call(nr, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
}

// The process dies (SIGSYS) when it calls nr on descriptor fd.
inline bool die_on_call(long nr, int fd) { return filter_call(nr, SECCOMP_RET_KILL_PROCESS, true, fd); }

}  // namespace quelbo_cases

#endif  // QUELBO_SYSCALL_FILTER_H
