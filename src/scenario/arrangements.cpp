// The arrangements of threads at the moment of the exec.
#include "scenario.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// main-waits: the sleeper's pause, as long as the program's.
constexpr time_t sleep_seconds = 5;

// leader-exited: how often and how long the exec worker looks for the
// leader's zombie state.
constexpr long look_interval_nanoseconds = 1000000;
constexpr int look_count = 100;
// Room for a stat line up to its state field, which follows the name.
constexpr size_t stat_room = 512;

// many-threads: the siblings the exec worker has, the main thread among
// them, and the kinds of waiting they share out.
constexpr int sibling_count = 64;
constexpr int created_siblings = sibling_count - 1;
constexpr int waiting_kinds = 5;

// racing-execs: the workers that exec at once.
constexpr int racing_count = 2;

// creating-threads: the threads the main thread makes, the exec worker
// first.
constexpr int creating_count = 64;

pthread_barrier_t start_line;
int empty_pipe[2] = {-1, -1};
pthread_mutex_t never_signalled_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t never_signalled = PTHREAD_COND_INITIALIZER;

void pause_for(time_t seconds, long nanoseconds) {
  timespec length{};
  length.tv_sec = seconds;
  length.tv_nsec = nanoseconds;
  // An interrupted pause only ends early; nothing depends on its length.
  nanosleep(&length, nullptr);
}

[[noreturn]] void *exec_thread_main(void *) { exec_program(); }

[[noreturn]] void *sleep_thread_main(void *) {
  pause_for(sleep_seconds, 0);
  pthread_exit(nullptr);
}

// The state letter of a task's stat line: after the name's closing
// parenthesis and a blank. 0 when the line holds none.
char state_in(const char *line) {
  const char *name_end = strrchr(line, ')');
  if (name_end == nullptr || name_end[1] != ' ' || name_end[2] == '\0') {
    return 0;
  }
  return name_end[2];
}

// The leader's state as /proc shows it: its letter, or 0 with errno set
// when /proc cannot say.
char leader_state(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return 0;
  }
  char line[stat_room + 1];
  const ssize_t length = read(fd, line, stat_room);
  const int read_error = errno;
  // Read-only: a failed close loses nothing.
  close(fd);
  if (length <= 0) {
    errno = length == 0 ? EIO : read_error;
    return 0;
  }
  line[length] = '\0';
  const char state = state_in(line);
  if (state == 0) {
    errno = EIO;
  }
  return state;
}

// Waits until the kernel shows the leader as a zombie, at most
// look_count intervals, and says on standard output what it found.
void wait_for_zombie_leader() {
  const int leader = static_cast<int>(getpid());
  // Room for the longest PID: the text is never cut.
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", leader);
  char state = 0;
  int reason = 0;
  for (int look = 0; look < look_count; ++look) {
    state = leader_state(path);
    reason = errno;
    if (state == 'Z') {
      printf("Leader %d is a zombie\n", leader);
      return;
    }
    pause_for(0, look_interval_nanoseconds);
  }
  if (state == 0) {
    printf("Leader %d: %s: %s; waited 100 ms\n", leader, path,
           strerror(reason));
  } else {
    printf("Leader %d: state %c, not Z, after 100 ms\n", leader, state);
  }
}

[[noreturn]] void *zombie_exec_thread_main(void *) {
  wait_for_zombie_leader();
  exec_program();
}

// The siblings of many-threads: each reaches the start line, then waits
// in its own way until the exec ends it.
[[noreturn]] void *spinning_sibling(void *) {
  wait_at_barrier(&start_line);
  volatile unsigned long turns = 0;
  for (;;) {
    turns = turns + 1;
  }
}

[[noreturn]] void *sleeping_sibling(void *) {
  wait_at_barrier(&start_line);
  for (;;) {
    pause_for(sleep_seconds, 0);
  }
}

[[noreturn]] void *pipe_reading_sibling(void *) {
  wait_at_barrier(&start_line);
  char byte = 0;
  for (;;) {
    if (read(empty_pipe[0], &byte, 1) == -1 && errno != EINTR) {
      fail_call("read\n", 0);
    }
  }
}

[[noreturn]] void *condition_waiting_sibling(void *) {
  wait_at_barrier(&start_line);
  int result = pthread_mutex_lock(&never_signalled_lock);
  if (result != 0) {
    fail_call("pthread_mutex_lock\n", result);
  }
  for (;;) {
    result = pthread_cond_wait(&never_signalled, &never_signalled_lock);
    if (result != 0) {
      fail_call("pthread_cond_wait\n", result);
    }
  }
}

// SIGUSR1 is blocked in this thread only: a mask would outlive the exec in
// the thread that execs.
[[noreturn]] void *signal_waiting_sibling(void *) {
  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGUSR1);
  const int result = pthread_sigmask(SIG_BLOCK, &awaited, nullptr);
  if (result != 0) {
    fail_call("pthread_sigmask\n", result);
  }
  wait_at_barrier(&start_line);
  for (;;) {
    if (sigwaitinfo(&awaited, nullptr) == -1 && errno != EINTR) {
      fail_call("sigwaitinfo\n", 0);
    }
  }
}

constexpr void *(*sibling_starts[waiting_kinds])(void *) = {
    sleeping_sibling, spinning_sibling, pipe_reading_sibling,
    condition_waiting_sibling, signal_waiting_sibling};

// The exec comes once every sibling has reached the start line.
[[noreturn]] void *last_exec_thread_main(void *) {
  wait_at_barrier(&start_line);
  exec_program();
}

// Both workers leave the start line together, and both exec.
[[noreturn]] void *racing_exec_thread_main(void *) {
  wait_at_barrier(&start_line);
  exec_program();
}

// creating-threads' threads after the first: each pauses until the exec
// ends it.
[[noreturn]] void *pausing_thread_main(void *) {
  for (;;) {
    pause_for(sleep_seconds, 0);
  }
}

// Starts a thread while the worker may be in its exec. A refusal (EAGAIN)
// once the exec has begun is the kernel's answer to it, no failure: the
// creation is tried again until it succeeds or the exec ends this thread.
// An exec that fails after all clears the refusal, and its worker reports.
void start_thread_beside_exec(int index, pthread_t *handle) {
  printf("Creating thread %d\n", index);
  for (;;) {
    const int result =
        pthread_create(handle, nullptr, pausing_thread_main, nullptr);
    if (result == 0) {
      return;
    }
    if (result != EAGAIN || !exec_has_begun()) {
      fail_call("pthread_create\n", result);
    }
    sched_yield();
  }
}

} // namespace

// The program's own arrangement: the main thread in a join, one sibling
// in a pause, one worker that execs. The sleeper comes first, so that no
// creation races with the exec.
void run_main_waits() {
  pthread_t sleeper;
  pthread_t worker;
  start_thread(0, &sleeper, sleep_thread_main);
  start_thread(1, &worker, exec_thread_main);
  join_then_exit(worker);
}

// The main thread ends first; the worker execs from a process whose leader
// is a zombie.
void run_leader_exited() {
  pthread_t worker;
  start_thread(0, &worker, zombie_exec_thread_main);
  pthread_exit(nullptr);
}

void run_many_threads() {
  if (pipe2(empty_pipe, O_CLOEXEC) == -1) {
    fail_call("pipe2\n", 0);
  }
  make_barrier(&start_line, created_siblings + 1);
  pthread_t siblings[created_siblings];
  for (int index = 0; index < created_siblings; ++index) {
    start_thread(index, &siblings[index],
                 sibling_starts[index % waiting_kinds]);
  }
  pthread_t worker;
  start_thread(created_siblings, &worker, last_exec_thread_main);
  join_then_exit(worker);
}

void run_racing_execs() {
  make_barrier(&start_line, racing_count);
  pthread_t workers[racing_count];
  for (int index = 0; index < racing_count; ++index) {
    start_thread(index, &workers[index], racing_exec_thread_main);
  }
  join_then_exit(workers[0]);
}

// The first thread execs at once, with no barrier, while the main thread
// goes on making the others one after another: the exec meets thread
// creations under way.
void run_creating_threads() {
  pthread_t threads[creating_count];
  start_thread(0, &threads[0], exec_thread_main);
  for (int index = 1; index < creating_count; ++index) {
    start_thread_beside_exec(index, &threads[index]);
  }
  join_then_exit(threads[0]);
}
