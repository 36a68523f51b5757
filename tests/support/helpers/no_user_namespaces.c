/* no-user-namespaces [--eperm] COMMAND [ARGUMENT...]: runs COMMAND where
 * every new user namespace is refused with EINVAL, as a kernel built
 * without them refuses them, or with --eperm with EPERM, as a container's
 * seccomp profile (Docker's default) refuses them: a seccomp filter fails
 * clone and unshare with CLONE_NEWUSER that way, and clone3, whose flags it
 * cannot see, with ENOSYS, so that the C library falls back to clone. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define FILTERED_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FILTERED_ARCH AUDIT_ARCH_AARCH64
#endif

/* The flags are the first argument of clone and unshare on both; the low
 * word holds CLONE_NEWUSER on these little-endian machines. */
#define FLAGS_WORD offsetof(struct seccomp_data, args[0])
#define REFUSE(error)                                                          \
  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned)(error))

int main(int argc, char **argv) {
  int refusal = EINVAL;
  if (argc > 1 && strcmp(argv[1], "--eperm") == 0) {
    refusal = EPERM;
    --argc;
    ++argv;
  }
  if (argc < 2) {
    fputs("usage: no-user-namespaces [--eperm] COMMAND [ARGUMENT...]\n",
          stderr);
    return 2;
  }
#ifdef FILTERED_ARCH
  struct sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTERED_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      REFUSE(ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FLAGS_WORD),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
      REFUSE(refusal),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog filter = {
      .len = (unsigned short)(sizeof program / sizeof program[0]),
      .filter = program,
  };
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    perror("no-user-namespaces: seccomp");
    return 125;
  }
  execvp(argv[1], argv + 1);
  perror("no-user-namespaces: execvp");
  return 127;
#else
  fputs("no-user-namespaces: no filter for this architecture\n", stderr);
  return 125;
#endif
}
