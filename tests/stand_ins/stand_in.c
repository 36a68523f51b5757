/* A stand-in for the program, for judging the runner: each build of this
 * file ends one way, chosen by STAND_IN when it is compiled. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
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

/* More than a pipe holds, so that it blocks until the runner reads. */
enum { loud_bytes = 1 << 20 };
/* One byte more than the runner keeps of an output. */
enum { long_error_bytes = 4097 };

int main(void) {
  const int pid = (int)getpid();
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
    for (int count = 0; count < long_error_bytes; ++count) {
      fputc('x', stderr);
    }
    return 1;
  }
  return 2;
}
