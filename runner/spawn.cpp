/*
 * Starts a program with fork and execve, and tells the parent through a close-on-exec pipe whether
 * the exec took place. spawn_started returns once the child exists and hands over the pipe's read
 * end; exec_error_reported then blocks on that end for the outcome and closes it. spawn_program
 * does both in one call and reaps a child that never became the program.
 */
#include "spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// In the child, between fork and exec: async-signal-safe calls only.
void place_descriptor(int fd, int target) {
  // A negative fd leaves the child without that stream. The copy dup2 makes is not close-on-exec,
  // so it outlives the exec.
  if (fd < 0) {
    close(target);
  } else if (fd != target) {
    dup2(fd, target);
  }
}

[[noreturn]] void report_and_exit(int report_fd) {
  // Saved first, since write may change errno.
  const int error = errno;
  const ssize_t written = write(report_fd, &error, sizeof error);
  (void)written;
  // Unlike exit, this neither flushes stdio buffers copied from the parent nor runs its exit
  // handlers.
  _exit(127);
}

[[noreturn]] void start_child(const spawn_request &request, int report_fd) {
  // A caller that takes its signals through signalfd has them blocked;
  // the program must start with none blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  place_descriptor(request.input, STDIN_FILENO);
  place_descriptor(request.output, STDOUT_FILENO);
  place_descriptor(request.error, STDERR_FILENO);
  if (request.directory != nullptr && chdir(request.directory) != 0) {
    report_and_exit(report_fd);
  }
  if (request.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    report_and_exit(report_fd);
  }
  char *const *envp = request.envp != nullptr ? request.envp : environ;
  execve(request.path, request.argv, envp);
  report_and_exit(report_fd);
}

void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

} // namespace

spawn_result spawn_started(const spawn_request &request, int *report_fd) {
  spawn_result result{-1, 0, 0};
  // The pipe closes on a successful exec; bytes in it mean it failed.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    result.fork_error = errno;
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    result.fork_error = errno;
    close(report[0]);
    close(report[1]);
    return result;
  }
  if (pid == 0) {
    start_child(request, report[1]);
  }
  // While the parent held this end, a read of the pipe would never reach its end.
  close(report[1]);
  result.pid = pid;
  *report_fd = report[0];
  return result;
}

int exec_error_reported(int report_fd) {
  int exec_error = 0;
  ssize_t count = 0;
  do {
    count = read(report_fd, &exec_error, sizeof exec_error);
  } while (count < 0 && errno == EINTR);
  close(report_fd);
  // End of file without bytes gives 0, a successful exec; a missing program gives ENOENT.
  return count > 0 ? exec_error : 0;
}

spawn_result spawn_program(const spawn_request &request) {
  int report_fd = -1;
  spawn_result result = spawn_started(request, &report_fd);
  if (result.pid < 0) {
    return result;
  }
  const int exec_error = exec_error_reported(report_fd);
  if (exec_error != 0) {
    reap(result.pid);
    result.pid = -1;
    result.exec_error = exec_error;
  }
  return result;
}
