// Starts one program as a child process with chosen standard streams and
// tells a failed exec apart from a started program. The runner starts every
// run through it, and the test suite's helper starts the program with it.
#pragma once

#include <sys/types.h>

struct spawn_request {
  const char *path;      // the file executed
  char *const *argv;     // exactly as given, argc 0 included
  char *const *envp;     // null: the caller's own environment
  int input;             // becomes descriptor 0
  int output;            // becomes descriptor 1; -1 closes it
  int error;             // becomes descriptor 2; -1 closes it
  const char *directory; // null: the caller's own working directory
  bool traced;           // PTRACE_TRACEME, so it stops at the exec
};

// pid > 0: the program is running. pid == -1: fork failed (fork_error) or
// the child could not set up or exec (exec_error; the child is reaped).
struct spawn_result {
  pid_t pid;
  int fork_error;
  int exec_error;
};

spawn_result spawn_program(const spawn_request &request);
