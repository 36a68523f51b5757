#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <unistd.h>

extern char **environ;

namespace base {
namespace {

// In the child, between fork and exec: async-signal-safe calls only.
void place_descriptor(int fd, int target) {
  if (fd < 0) {
    ::close(target);
  } else if (fd != target) {
    ::dup2(fd, target);
  } else {
    // Already in place (the caller had that descriptor closed): it must
    // survive the exec even if it was opened close-on-exec.
    ::fcntl(target, F_SETFD, 0);
  }
}

[[noreturn]] void report_and_exit(int report_fd, int error) {
  const ssize_t written = ::write(report_fd, &error, sizeof error);
  (void)written;
  ::_exit(127);
}

[[noreturn]] void start_child(const spawn_request &request, int report_fd) {
  // A caller that takes its signals through signalfd has them blocked;
  // the program must start with none blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (request.die_with_parent && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    report_and_exit(report_fd, errno);
  }
  place_descriptor(request.input, STDIN_FILENO);
  place_descriptor(request.output, STDOUT_FILENO);
  if (!request.keep_error) {
    place_descriptor(request.error, STDERR_FILENO);
  }
  if (request.directory != nullptr && ::chdir(request.directory) != 0) {
    report_and_exit(report_fd, errno);
  }
  if (request.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    report_and_exit(report_fd, errno);
  }
  if (request.before_exec) {
    const int error = request.before_exec();
    if (error != 0) {
      report_and_exit(report_fd, error);
    }
  }
  char *const *envp = request.envp != nullptr ? request.envp : environ;
  if (request.search_path) {
    ::execvpe(request.path, request.argv, envp);
  } else {
    ::execve(request.path, request.argv, envp);
  }
  report_and_exit(report_fd, errno);
}

} // namespace

result<started_child> spawn_started(const spawn_request &request) {
  // The pipe closes on a successful exec; bytes in it mean it failed.
  result<pipe_ends> report = make_pipe(O_CLOEXEC);
  if (!report) {
    return report.failure();
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    return last_error("fork");
  }
  if (pid == 0) {
    start_child(request, report->write.get());
  }
  return started_child{child_process(pid), std::move(report->read)};
}

int exec_error(file_descriptor &report) {
  int error = 0;
  ssize_t count = 0;
  do {
    count = ::read(report.get(), &error, sizeof error);
  } while (count < 0 && errno == EINTR);
  report.reset();
  return count == sizeof error ? error : 0;
}

result<child_process> spawn(const spawn_request &request) {
  result<started_child> started = spawn_started(request);
  if (!started) {
    return started.failure();
  }
  const int error = exec_error(started->exec_report);
  if (error != 0) {
    // The child has exited already: reaped here, not killed.
    const result<int> ended = started->process.wait();
    (void)ended;
    return base::error{error, exec_call};
  }
  return std::move(started->process);
}

} // namespace base
