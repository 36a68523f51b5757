// A seccomp filter that makes system calls fail, as a kernel without them
// or a sandbox that refuses them makes them fail.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace exec_tid_check_test {

// From here on each of these x86-64 system calls fails with error, in this
// process and every one it starts (no other architecture's calls are
// touched). False where the filter cannot be set.
inline bool refuse_calls(std::initializer_list<long> calls, int error) {
  constexpr auto allow = static_cast<std::uint32_t>(SECCOMP_RET_ALLOW);
  const auto refuse = static_cast<std::uint32_t>(
      SECCOMP_RET_ERRNO |
      (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, allow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  // Each comparison jumps over those after it and the allowing return, to
  // the refusal at the end.
  auto left = static_cast<unsigned char>(calls.size());
  for (const long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                               static_cast<std::uint32_t>(call), left, 0));
    --left;
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, allow));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
  const sock_fprog filter{static_cast<unsigned short>(program.size()),
                          program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

} // namespace exec_tid_check_test
