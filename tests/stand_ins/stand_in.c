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
#define RAW_BYTES_ERROR 10
#define RAW_BYTES_UNEXPECTED 11

/* More than a pipe holds, so that it blocks until the runner reads. */
enum { loud_bytes = 1 << 20 };
/* One byte more than the runner keeps of an output. */
enum { long_bytes = 4097 };

/* Quotes, backslashes, control bytes, bytes that are no UTF-8, and lines
 * that would be TAP or YAML if a report let them through unquoted. */
static const char raw_bytes[] =
    "say \"hi\" \\ back\\slash\ttab\r\x01\x1b[31m\x7f\xff\xfe\xc3\x28\n"
    "---\n  ...\nnot ok 9 # SKIP\nkey: value\n";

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
    for (int count = 0; count < long_bytes; ++count) {
      fputc('x', stderr);
    }
    return 1;
  case RAW_BYTES_ERROR:
    fputs(raw_bytes, stdout);
    fputs(raw_bytes, stderr);
    return 1;
  case RAW_BYTES_UNEXPECTED:
    for (int count = 0; count < long_bytes; ++count) {
      putchar('.');
    }
    fputs(raw_bytes, stderr);
    return 0;
  }
  return 2;
}
