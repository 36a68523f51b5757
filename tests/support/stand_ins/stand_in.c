/* A stand-in for the program, for judging the runner: each build of this
 * file ends one way, chosen by STAND_IN when it is compiled. The wrappers
 * start the program named by their arguments. */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define OK_OWN_PID 1
#define OK_OTHER_PID 2
#define FAIL_LINE 3
#define LAUNCHER_ERROR 4
#define CRASH 5
#define HANG 6
#define OK_STATUS_1 7
#define LOUD_OK 8
#define LONG_ERROR 9
#define MAIN_THREAD_EXEC 10
#define WRAPPER_LEAVES 11
#define WRAPPER_WAITS 12
#define RAW_BYTES_ERROR 13
#define RAW_BYTES_UNEXPECTED 14
#define CHILD_PROCESS_EXEC 15
#define WRAPPER_FAILS 16
#define WRAPPER_TERMINAL 17
#define WRAPPER_CLEANS_UP 18
#define WRAPPER_IGNORES_TERM 19
#define HELD_BY_TRACER 20
#define THREAD_STORM 21
#define KERNEL_CRASH 22
#define THREAD_LIVES_ON 23
#define NEW_PROCESS_GROUP 24
#define NEW_SESSION 25
#define OUTPUTS_CLOSED 26
#define WRAPPER_LOUD 27

/* The status of a process that ends on SIGTERM as a shell reports it. */
enum { terminated_status = 128 + SIGTERM };

/* Threads made one after another: each one's creation and end are two
 * kernel events, more than a small ring buffer holds. */
enum { storm_threads = 2000 };

/* More than a pipe holds, so that it blocks until the runner reads. */
enum { loud_bytes = 1 << 20 };
/* One byte more than the runner keeps of an output: its first 4096 bytes
 * and its last 4096. */
enum { long_bytes = 8193 };

/* Quotes, backslashes, control bytes, bytes that are no UTF-8, and lines
 * that would be TAP or YAML if a report let them through unquoted. */
static const char raw_bytes[] =
    "say \"hi\" \\ back\\slash\ttab\r\x01\x1b[31m\x7f\xff\xfe\xc3\x28\n"
    "---\n  ...\nnot ok 9 # SKIP\nkey: value\n";

static void *end_at_once(void *unused) { return unused; }

/* Creates and joins many threads, then prints the OK line for its PID. */
static int make_thread_storm(int pid) {
  for (int count = 0; count < storm_threads; ++count) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, end_at_once, NULL) != 0 ||
        pthread_join(thread, NULL) != 0) {
      fputs("pthread_create\n", stdout);
      return 1;
    }
  }
  fprintf(stderr, "OK: Child Parent PID %d == Exec PID %d\n", pid, pid);
  return 0;
}

/* Re-executes itself from its only thread, the main one, with its PID as
 * the argument; the new image prints the OK line for its PID. */
static int exec_from_main_thread(char **argv) {
  if (argv[1] != NULL) {
    fprintf(stderr, "OK: Child Parent PID %s == Exec PID %d\n", argv[1],
            (int)getpid());
    return 0;
  }
  char pid_text[16];
  snprintf(pid_text, sizeof pid_text, "%d", (int)getpid());
  char *again[] = {argv[0], pid_text, NULL};
  execv(argv[0], again);
  perror("execv");
  return 1;
}

/* Forks a process that re-executes this program with the parent's PID as
 * the argument, and waits for it: the new image prints the OK line for
 * that PID, so the verdict alone is OK, but the exec came from another
 * process, not from a thread of the run. */
static int exec_from_child_process(char **argv) {
  if (argv[1] != NULL) {
    fprintf(stderr, "OK: Child Parent PID %s == Exec PID %s\n", argv[1],
            argv[1]);
    return 0;
  }
  char pid_text[16];
  snprintf(pid_text, sizeof pid_text, "%d", (int)getpid());
  const pid_t child = fork();
  if (child == 0) {
    char *again[] = {argv[0], pid_text, NULL};
    execv(argv[0], again);
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

/* Forks the program and ends with status 0 at once: the program starts
 * only once nobody reads its standard error any more (the runner has
 * reaped this process and closed the pipe), or after 10 s, so that what it
 * prints never reaches the runner. */
static int leave_the_program(char **argv) {
  if (fork() != 0) {
    return 0;
  }
  struct pollfd unread = {.fd = 2, .events = 0, .revents = 0};
  while (poll(&unread, 1, 10000) < 0) {
  }
  execv(argv[1], argv + 1);
  return 1;
}

/* Forks the program, waits for it and ends as it ended. */
static int wait_for_the_program(char **argv) {
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Says why on standard error and ends with status 1 without starting the
 * program, as a sandbox that cannot set itself up does. */
static int fail_on_its_own(void) {
  fputs("wrapper: cannot set up the sandbox\n", stderr);
  return 1;
}

/* Starts the program with its standard error on a pipe and writes all of
 * it to standard output, each line feed as CR LF, as a terminal carries
 * it; ends as the program ended. */
static int carry_as_a_terminal(char **argv) {
  int ends[2];
  if (pipe(ends) != 0) {
    return 1;
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], 2);
    close(ends[0]);
    close(ends[1]);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  close(ends[1]);
  char byte = 0;
  while (read(ends[0], &byte, 1) == 1) {
    if (byte == '\n') {
      putchar('\r');
    }
    putchar(byte);
  }
  fflush(stdout);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Marks its run with the file DIRECTORY/wrapper-PID, named by argv[1],
 * and starts the program named after it; returns the file's path, or NULL
 * when it could not make it. */
static const char *mark_and_start(char **argv, char *marker, size_t size,
                                  pid_t *child) {
  snprintf(marker, size, "%s/wrapper-%d", argv[1], (int)getpid());
  const int file = open(marker, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (file < 0) {
    perror(marker);
    return NULL;
  }
  close(file);
  *child = fork();
  if (*child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  return marker;
}

/* A wrapper that cleans up after itself: the file that marks its run is
 * there while it runs, and removed when the program ends or when SIGTERM
 * comes (then it ends as SIGTERM's default would, status 143). */
static int clean_up_on_term(char **argv) {
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGTERM);
  sigaddset(&taken, SIGCHLD);
  sigprocmask(SIG_BLOCK, &taken, NULL);
  char marker[4096];
  pid_t child = -1;
  if (mark_and_start(argv, marker, sizeof marker, &child) == NULL) {
    return 1;
  }
  int status = 1;
  for (;;) {
    const int number = sigwaitinfo(&taken, NULL);
    if (number == SIGTERM) {
      status = terminated_status;
      break;
    }
    int ended = 0;
    if (number == SIGCHLD && waitpid(child, &ended, WNOHANG) == child) {
      status = WIFEXITED(ended) ? WEXITSTATUS(ended) : 128 + WTERMSIG(ended);
      break;
    }
  }
  unlink(marker);
  return status;
}

/* A wrapper that ignores SIGTERM, as does the program it starts (an
 * ignored signal stays ignored across exec), and never ends by itself:
 * only SIGKILL ends them. Its mark stays, as a killed wrapper's would. */
static int ignore_term(char **argv) {
  signal(SIGTERM, SIG_IGN);
  char marker[4096];
  pid_t child = -1;
  if (mark_and_start(argv, marker, sizeof marker, &child) == NULL) {
    return 1;
  }
  for (;;) {
    pause();
  }
}

/* A run whose end its parent never sees: a child of its own traces it, so
 * that once it is killed its end goes to that tracer, which never waits
 * for it. The tracer lets go (and so the end reaches the parent) only
 * when nobody reads the run's standard error any more, or after 60 s. */
static int held_by_a_tracer(void) {
  int ready[2];
  if (pipe(ready) != 0) {
    perror("stand-in: pipe");
    return 1;
  }
  /* Where Yama keeps a process from tracing its parent; a kernel without
   * Yama refuses the call (EINVAL) and needs none. */
  (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
  const pid_t run = getpid();
  const pid_t tracer = fork();
  if (tracer < 0) {
    perror("stand-in: fork");
    return 1;
  }
  if (tracer == 0) {
    close(ready[0]);
    if (ptrace(PTRACE_SEIZE, run, NULL, NULL) != 0) {
      perror("stand-in: PTRACE_SEIZE");
      _exit(1);
    }
    const ssize_t written = write(ready[1], "t", 1);
    close(ready[1]);
    struct pollfd unread = {.fd = 2, .events = 0, .revents = 0};
    while (written == 1 && poll(&unread, 1, 60000) < 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) {
    fputs("stand-in: no tracer\n", stderr);
    return 1;
  }
  for (;;) {
    pause();
  }
}

/* Lines of its own on standard error, loud_bytes of them, as a memory
 * checker writes its reports. */
static void write_noise(const char *line) {
  const int length = (int)strlen(line);
  for (int written = 0; written < loud_bytes; written += length) {
    fputs(line, stderr);
  }
  fflush(stderr);
}

/* Writes 1 MiB on standard error before it starts the program and 1 MiB
 * after the program has ended; ends as the program ended. */
static int write_around(char **argv) {
  write_noise("==wrapper== a line of its own, before the program\n");
  const int status = wait_for_the_program(argv);
  write_noise("==wrapper== a line of its own, after the program\n");
  return status;
}

static void *sleep_a_second(void *unused) {
  sleep(1);
  return unused;
}

/* Prints the OK line for its PID while a second thread lives on for a
 * second, as a new image that the exec left a sibling would. */
/* The runner reads the launcher's identity at once after its spawn: a
 * change made before that read would be the launcher's own start, not a
 * change across the exec, which in the program comes after its threads are
 * made. Half a second is a wide margin. */
static void settle_before_the_change(void) {
  struct timespec half = {0, 500000000};
  while (nanosleep(&half, &half) != 0) {
  }
}

static int ok_beside_a_thread(int pid) {
  pthread_t sibling;
  if (pthread_create(&sibling, NULL, sleep_a_second, NULL) != 0) {
    fputs("pthread_create\n", stdout);
    return 1;
  }
  fprintf(stderr, "OK: Child Parent PID %d == Exec PID %d\n", pid, pid);
  pthread_join(sibling, NULL);
  return 0;
}

/* Closes both outputs, as the kernel does at the end of the last thread,
 * and then never ends by itself: a run whose end never comes. */
static int close_outputs_and_stay(void) {
  close(1);
  close(2);
  for (;;) {
    pause();
  }
}

/* As a build in a guest, whose runner is root: asks the kernel to crash
 * (sysrq c), so that the kernel panics while the check runs. */
static int crash_the_kernel(void) {
  const int trigger = open("/proc/sysrq-trigger", O_WRONLY);
  if (trigger < 0 || write(trigger, "c", 1) != 1) {
    perror("/proc/sysrq-trigger");
    return 1;
  }
  for (;;) {
    pause();
  }
}

int main(int argc, char **argv) {
  const int pid = (int)getpid();
  (void)argc;
  switch (STAND_IN) {
  case OK_OWN_PID:
    fprintf(stderr, "OK: Child Parent PID %d == Exec PID %d\n", pid, pid);
    return 0;
  case OK_OTHER_PID:
    fprintf(stderr, "OK: Child Parent PID %d == Exec PID %d\n", pid + 1,
            pid + 1);
    return 0;
  case FAIL_LINE:
    fprintf(stderr, "FAIL: Child Parent PID %d == Exec PID %d\n", pid, pid + 1);
    return 1;
  case LAUNCHER_ERROR:
    printf("Creating thread 0\n");
    fprintf(stderr, "execv\n: No such file or directory\n");
    return 1;
  case CRASH:
    raise(SIGSEGV);
    return 0;
  case HANG:
    for (;;) {
      pause();
    }
  case OK_STATUS_1:
    fprintf(stderr, "OK: Child Parent PID %d == Exec PID %d\n", pid, pid);
    return 1;
  case LOUD_OK:
    for (int count = 0; count < loud_bytes; ++count) {
      putchar('.');
    }
    fflush(stdout);
    fprintf(stderr, "OK: Child Parent PID %d == Exec PID %d\n", pid, pid);
    return 0;
  case LONG_ERROR:
    for (int count = 0; count < long_bytes; ++count) {
      fputc('x', stderr);
    }
    return 1;
  case MAIN_THREAD_EXEC:
    return exec_from_main_thread(argv);
  case WRAPPER_LEAVES:
    return leave_the_program(argv);
  case WRAPPER_WAITS:
    return wait_for_the_program(argv);
  case RAW_BYTES_ERROR:
    fputs(raw_bytes, stdout);
    fputs(raw_bytes, stderr);
    return 1;
  case CHILD_PROCESS_EXEC:
    return exec_from_child_process(argv);
  case WRAPPER_FAILS:
    return fail_on_its_own();
  case WRAPPER_TERMINAL:
    return carry_as_a_terminal(argv);
  case WRAPPER_CLEANS_UP:
    return clean_up_on_term(argv);
  case WRAPPER_IGNORES_TERM:
    return ignore_term(argv);
  case HELD_BY_TRACER:
    return held_by_a_tracer();
  case THREAD_STORM:
    return make_thread_storm(pid);
  case KERNEL_CRASH:
    return crash_the_kernel();
  case THREAD_LIVES_ON:
    return ok_beside_a_thread(pid);
  case NEW_PROCESS_GROUP:
    settle_before_the_change();
    if (setpgid(0, 0) != 0) {
      perror("setpgid");
      return 1;
    }
    fprintf(stderr, "OK: Child Parent PID %d == Exec PID %d\n", pid, pid);
    return 0;
  case NEW_SESSION:
    settle_before_the_change();
    if (setsid() < 0) {
      perror("setsid");
      return 1;
    }
    fprintf(stderr, "OK: Child Parent PID %d == Exec PID %d\n", pid, pid);
    return 0;
  case OUTPUTS_CLOSED:
    return close_outputs_and_stay();
  case WRAPPER_LOUD:
    return write_around(argv);
  case RAW_BYTES_UNEXPECTED:
    for (int count = 0; count < long_bytes; ++count) {
      putchar('.');
    }
    fputs(raw_bytes, stderr);
    return 0;
  }
  return 2;
}
