// What every arrangement shares: the exec, the reports, thread creation.
#include "scenario.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

void fail_call(const char *prefix, int error) {
  const int number = error != 0 ? error : errno;
  // Where two workers fail at once, the first to report ends the process
  // while the other waits for the stream: one report.
  flockfile(stderr);
  errno = number;
  perror(prefix);
  // exit flushes standard output without the stream's lock; holding it
  // keeps another thread's line whole.
  flockfile(stdout);
  exit(1);
}

namespace {

// Set once, by the first worker to reach its execv; read by the threads
// that go on creating threads beside it.
bool exec_begun = false;

} // namespace

bool exec_has_begun() { return __atomic_load_n(&exec_begun, __ATOMIC_SEQ_CST); }

void exec_program() {
  char *pid_text = nullptr;
  if (asprintf(&pid_text, "%d", static_cast<int>(getpid())) == -1) {
    fail_call("asprintf\n", 0);
  }
  char *arguments[] = {const_cast<char *>(scenario_program), pid_text, nullptr};
  __atomic_store_n(&exec_begun, true, __ATOMIC_SEQ_CST);
  if (execv(scenario_program, arguments) == -1) {
    fail_call("execv\n", 0);
  }
  pthread_exit(nullptr);
}

void start_thread(int index, pthread_t *handle, void *(*start)(void *)) {
  printf("Creating thread %d\n", index);
  const int result = pthread_create(handle, nullptr, start, nullptr);
  if (result != 0) {
    fail_call("pthread_create\n", result);
  }
}

void join_then_exit(pthread_t worker) {
  void *join_result = nullptr;
  const int result = pthread_join(worker, &join_result);
  if (result != 0) {
    fail_call("pthread_join\n", result);
  }
  // The worker's exec replaces the process before any join completes.
  pthread_exit(nullptr);
}

void hold_two_ticks() {
  constexpr long nanoseconds_a_second = 1000000000;
  constexpr long held_ticks = 2;
  // The kernel's USER_HZ, where sysconf cannot say.
  constexpr long usual_ticks = 100;
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) {
    ticks = usual_ticks;
  }
  const long length = held_ticks * nanoseconds_a_second / ticks;
  timespec left{};
  left.tv_sec = length / nanoseconds_a_second;
  left.tv_nsec = length % nanoseconds_a_second;
  // A pause cut short by a signal goes on for what is left of it.
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

void make_barrier(pthread_barrier_t *barrier, unsigned count) {
  const int result = pthread_barrier_init(barrier, nullptr, count);
  if (result != 0) {
    fail_call("pthread_barrier_init\n", result);
  }
}

void wait_at_barrier(pthread_barrier_t *barrier) {
  const int result = pthread_barrier_wait(barrier);
  if (result != 0 && result != PTHREAD_BARRIER_SERIAL_THREAD) {
    fail_call("pthread_barrier_wait\n", result);
  }
}
