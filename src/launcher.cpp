#include "exec_tid_check.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int exec_worker = 0;
constexpr int sleep_worker = 1;
constexpr int worker_count = 2;
constexpr time_t sleep_seconds = 5;
// While the exec worker is inside execve the kernel refuses new threads
// that share the file-system context (EAGAIN); the exec wins soon after.
constexpr long create_retry_nanoseconds = 1000000;

// The threads calls return their error number and leave errno alone, so
// errno is set from it for perror to name the real cause.
[[noreturn]] void fail_with_error(const char *prefix, int error) {
  errno = error;
  perror(prefix);
  exit(1);
}

// exit flushes standard output, but glibc does it without the stream's
// lock, and the main thread may be inside its second printf: the flush could
// write half a line, or the first line twice. Holding the lock, the worker
// lets that printf finish or keeps it from starting.
[[noreturn]] void fail_in_worker(const char *prefix) {
  perror(prefix);
  flockfile(stdout);
  exit(1);
}

[[noreturn]] void *exec_thread_main(void *) {
  char *pid_text = nullptr;
  if (asprintf(&pid_text, "%d", static_cast<int>(getpid())) == -1) {
    fail_in_worker("asprintf\n");
  }
  exec_args[1] = pid_text;
  if (execv(exec_args[0], exec_args) == -1) {
    fail_in_worker("execv\n");
  }
  pthread_exit(nullptr);
}

[[noreturn]] void *sleep_thread_main(void *) {
  timeval pause_length{};
  pause_length.tv_sec = sleep_seconds;
  pause_length.tv_usec = 0;
  select(0, nullptr, nullptr, nullptr, &pause_length);
  pthread_exit(nullptr);
}

int create_exec_worker(pthread_t *handle, const pthread_attr_t *attributes) {
  return pthread_create(handle, attributes, exec_thread_main, nullptr);
}

// Retries only the refusal that a concurrent exec causes; the exec then
// replaces the image, so the loop ends by the exec or by its failure.
int create_sleep_worker(pthread_t *handle, const pthread_attr_t *attributes) {
  for (;;) {
    const int result =
        pthread_create(handle, attributes, sleep_thread_main, nullptr);
    if (result != EAGAIN) {
      return result;
    }
    timespec retry_pause{};
    retry_pause.tv_sec = 0;
    retry_pause.tv_nsec = create_retry_nanoseconds;
    nanosleep(&retry_pause, nullptr);
  }
}

void create_worker(int index, pthread_t *handle,
                   const pthread_attr_t *attributes) {
  printf("Creating thread %d\n", index);
  const int result = index == exec_worker
                         ? create_exec_worker(handle, attributes)
                         : create_sleep_worker(handle, attributes);
  if (result != 0) {
    puts("pthread_create");
    exit(1);
  }
}

} // namespace

void run_launcher() {
  pthread_attr_t attributes;
  int result = pthread_attr_init(&attributes);
  if (result != 0) {
    fail_with_error("pthread_attr_init\n", result);
  }
  result = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
  if (result != 0) {
    fail_with_error("pthread_attr_setdetachstate\n", result);
  }

  pthread_t workers[worker_count];
  create_worker(exec_worker, &workers[exec_worker], &attributes);
  create_worker(sleep_worker, &workers[sleep_worker], &attributes);

  result = pthread_attr_destroy(&attributes);
  if (result != 0) {
    fail_with_error("pthread_attr_destroy\n", result);
  }

  void *join_result = nullptr;
  for (int index = 0; index < worker_count; ++index) {
    result = pthread_join(workers[index], &join_result);
    if (result != 0) {
      fail_with_error("pthread_join\n", result);
    }
    printf("Completed join with thread %d\n", index);
  }
  pthread_exit(nullptr);
}
