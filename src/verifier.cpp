#include "exec_tid_check.h"

#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Through syscall() rather than a libc wrapper, so the number checked is
// the kernel's own answer for this architecture.
int32_t current_tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

// strtol's rules, then held at the signed 32-bit limits: a plain narrowing
// of a 64-bit long would let 2^32 + pid wrap around to a false match.
int32_t parse_pid(const char *pid_text) {
  const long value = strtol(pid_text, nullptr, 10);
  if (value > INT32_MAX) {
    return INT32_MAX;
  }
  if (value < INT32_MIN) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(value);
}

} // namespace

void run_verifier(const char *pid_text) {
  const int32_t expected_id = parse_pid(pid_text);
  const int32_t actual_id = current_tid();
  if (expected_id == actual_id) {
    fprintf(stderr, "OK: Child Parent PID %d == Exec PID %d\n", expected_id,
            expected_id);
    // The only thread ending gives status 0, as a successful launcher does.
    pthread_exit(nullptr);
  }
  fprintf(stderr, "FAIL: Child Parent PID %d == Exec PID %d\n", expected_id,
          actual_id);
  exit(1);
}
