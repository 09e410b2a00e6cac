/* SPDX-License-Identifier: Zlib
 *
 * no_writes PROGRAM [ARGUMENTS]: runs PROGRAM under a system-call filter
 * that kills it at the first call that could change a file or a folder:
 * an open for writing or creating, any write but to standard output and
 * error, a flush, and every call that makes, removes, renames or changes a
 * name or its owner, mode or attributes. x86-64 only: elsewhere it exits 77. */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#define LOAD(field) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, field))
#define KILL BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS)
#define ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)
/* call: kill. */
#define DENY(call) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (call), 0, 1), KILL
/* call with flags argument i holding any of mask: kill. */
#define DENY_FLAGS(call, i, mask)                                   \
  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (call), 0, 4), LOAD(args[i]), \
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, (mask), 0, 1), KILL, LOAD(nr)
/* call on a descriptor above 2: kill. */
#define DENY_FD(call)                                                                                             \
  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (call), 0, 4), LOAD(args[0]), BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 2, 0, 1), \
      KILL, LOAD(nr)

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const unsigned writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;
  struct sock_filter filter[] = {
      LOAD(arch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      KILL,
      LOAD(nr),
      DENY_FLAGS(SYS_open, 1, writing),
      DENY_FLAGS(SYS_openat, 2, writing),
      DENY_FD(SYS_write),
      DENY_FD(SYS_writev),
      DENY_FD(SYS_pwrite64),
      DENY_FD(SYS_pwritev),
      /* openat2's flags are behind a pointer: it is refused as a kernel
       * without it refuses it, and the caller falls back to openat. */
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      DENY(SYS_creat),
      DENY(SYS_fsync),
      DENY(SYS_fdatasync),
      DENY(SYS_sync),
      DENY(SYS_syncfs),
      DENY(SYS_mkdir),
      DENY(SYS_mkdirat),
      DENY(SYS_rmdir),
      DENY(SYS_unlink),
      DENY(SYS_unlinkat),
      DENY(SYS_rename),
      DENY(SYS_renameat),
      DENY(SYS_renameat2),
      DENY(SYS_link),
      DENY(SYS_linkat),
      DENY(SYS_symlink),
      DENY(SYS_symlinkat),
      DENY(SYS_truncate),
      DENY(SYS_ftruncate),
      DENY(SYS_fallocate),
      DENY(SYS_chmod),
      DENY(SYS_fchmod),
      DENY(SYS_fchmodat),
      DENY(SYS_chown),
      DENY(SYS_fchown),
      DENY(SYS_lchown),
      DENY(SYS_fchownat),
      DENY(SYS_setxattr),
      DENY(SYS_lsetxattr),
      DENY(SYS_fsetxattr),
      DENY(SYS_removexattr),
      DENY(SYS_lremovexattr),
      DENY(SYS_fremovexattr),
      DENY(SYS_mknod),
      DENY(SYS_mknodat),
      DENY(SYS_utimensat),
      DENY(SYS_flock),
      ALLOW,
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("no_writes: no filter");
    return 77;
  }
  execvp(argv[1], argv + 1);
  perror("no_writes: exec");
  return 127;
}
#else
int main(void) { return 77; }
#endif
