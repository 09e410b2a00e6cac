// SPDX-License-Identifier: Zlib
//
// Seccomp filters, installed in a test's child process (Linux, x86): one
// system call fails with a chosen error, as on a kernel or in a sandbox
// without it; or the process dies when the call is made on a given
// descriptor, such as -1 (a descriptor that was never opened or was closed);
// or the first attempt of every file call is interrupted, as by a signal.
#ifndef QUELBO_SYSCALL_FILTER_H
#define QUELBO_SYSCALL_FILTER_H

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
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

// The calls a rename may be made with on this architecture.
inline std::vector<long> rename_calls() {
  return {
#ifdef SYS_rename
      SYS_rename,
#endif
#ifdef SYS_renameat  // not on every architecture (riscv64 has renameat2 only)
      SYS_renameat,
#endif
      SYS_renameat2,
  };
}

// The calls a change of a file's owner or group may be made with.
inline std::vector<long> fchown_calls() {
  return {
      SYS_fchown,
#ifdef SYS_fchown32
      SYS_fchown32,
#endif
  };
}

inline std::vector<long> joined(std::vector<long> calls, const std::vector<long>& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

inline bool is_among(long nr, const std::vector<long>& calls) {
  for (long c : calls)
    if (c == nr) return true;
  return false;
}

// The calls the library may make on files and names; close is left out, as
// no one may retry it.
inline std::vector<long> file_calls() {
  const std::vector<long> calls = {
#ifdef SYS_open
      SYS_open,
#endif
      SYS_openat,
#ifdef SYS_openat2
      SYS_openat2,
#endif
      SYS_read,        SYS_write,     SYS_pwrite64,  SYS_fdatasync, SYS_ftruncate,
#ifdef SYS_ftruncate64
      SYS_ftruncate64,
#endif
#ifdef SYS_statx
      SYS_statx,
#endif
#ifdef SYS_newfstatat
      SYS_newfstatat,
#endif
#ifdef SYS_fstatat64
      SYS_fstatat64,
#endif
      SYS_faccessat,
#ifdef SYS_faccessat2
      SYS_faccessat2,
#endif
      SYS_fchmod,
#ifdef SYS_unlink
      SYS_unlink,
#endif
      SYS_unlinkat,    SYS_fgetxattr, SYS_lgetxattr, SYS_fsetxattr, SYS_getrandom, SYS_flock,
  };
  return joined(joined(calls, fchown_calls()), rename_calls());
}

// Filters the calls listed to the kernel's notification listener, answered
// by a thread of this process started before the filter (so that its own
// calls pass): each call of the process waits until answer(nr) returns,
// and then runs (true) or fails with EINTR (false). false where no filter
// can be had (another architecture, qemu-user, a kernel before 5.5).
inline bool notify_calls(const std::vector<long>& calls, std::function<bool(long)> answer) {
  if (FILTER_ARCH == 0) return false;
  static std::atomic<int> listener{-1};
  static std::atomic<bool> given_up{false};
  std::thread([answer] {
    while (listener.load() < 0 && !given_up.load()) usleep(100);
    if (given_up.load()) return;
    for (;;) {
      seccomp_notif request;
      std::memset(&request, 0, sizeof request);
      if (ioctl(listener.load(), SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
        if (errno == EINTR) continue;
        return;
      }
      seccomp_notif_resp response;
      std::memset(&response, 0, sizeof response);
      response.id = request.id;
      if (answer(request.data.nr)) {
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      } else {
        response.error = -EINTR;
      }
      ioctl(listener.load(), SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
  }).detach();
  const auto n = static_cast<unsigned char>(calls.size());
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 0, static_cast<unsigned char>(n + 1)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (unsigned char i = 0; i < n; ++i)
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(calls[i]),
                               static_cast<unsigned char>(n - i), 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  const long fd = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
                      ? syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter)
                      : -1;
  if (fd < 0) {
    given_up = true;
    return false;
  }
  listener = static_cast<int>(fd);
  return true;
}

// Each listed call waits until at_call(nr) has run, then runs: a save held
// at a chosen step, for as long as at_call takes.
inline bool hold_calls(const std::vector<long>& calls, std::function<void(long)> at_call) {
  return notify_calls(calls, [at_call](long nr) {
    at_call(nr);
    return true;
  });
}

// From now on the first attempt of each file call fails with EINTR and the
// attempt after it runs. Calls alternate strictly, so each call that is
// retried meets the interruption once, and the first call that is not
// retried fails. false where no filter can be had (as notify_calls).
inline bool interrupt_first_attempts() {
  return notify_calls(file_calls(), [interrupt = true](long) mutable {
    interrupt = !interrupt;
    return interrupt;
  });
}

}  // namespace quelbo_cases

#endif  // QUELBO_SYSCALL_FILTER_H
