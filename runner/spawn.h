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

// Waits for the exec (or its failure) before it returns.
spawn_result spawn_program(const spawn_request &request);

// Returns as soon as the child exists, without waiting for its exec: for a
// caller that must not sleep until each exec. pid > 0 sets *report_fd, which
// exec_error_reported() reads once the child has ended; pid == -1: fork
// failed (fork_error).
spawn_result spawn_started(const spawn_request &request, int *report_fd);

// The errno of a failed exec, or 0 when the program was started; reads
// and closes report_fd. It blocks until the child has execed or ended.
int exec_error_reported(int report_fd);
