#include "spawn.h"

#include "clock.h"
#include "io.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

namespace base {
namespace {

// The most a child whose start failed is waited for: it exits right after
// its report, in microseconds.
constexpr std::chrono::seconds failed_start_exit(10);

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

// The report: the errno, then the name of the call that failed.
[[noreturn]] void report_and_exit(int report_fd, int error,
                                  const char *call = exec_call) {
  // Only the child writes the pipe, and its reader reads to the end.
  const ssize_t number_written = ::write(report_fd, &error, sizeof error);
  const ssize_t call_written = ::write(report_fd, call, std::strlen(call));
  (void)number_written;
  (void)call_written;
  ::_exit(127);
}

[[noreturn]] void start_child(const spawn_request &request, int report_fd) {
  // A caller that takes its signals through signalfd has them blocked;
  // the program must start with none blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (request.die_with_parent && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    report_and_exit(report_fd, errno, "PR_SET_PDEATHSIG");
  }
  if (request.own_group && ::setpgid(0, 0) != 0) {
    report_and_exit(report_fd, errno, "setpgid");
  }
  place_descriptor(request.input, STDIN_FILENO);
  place_descriptor(request.output, STDOUT_FILENO);
  if (!request.keep_error) {
    place_descriptor(request.error, STDERR_FILENO);
  }
  if (request.directory != nullptr && ::chdir(request.directory) != 0) {
    report_and_exit(report_fd, errno, "chdir");
  }
  if (request.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    report_and_exit(report_fd, errno, "PTRACE_TRACEME");
  }
  if (request.before_exec) {
    const set_up_failure failure = request.before_exec();
    if (failure.number != 0) {
      report_and_exit(report_fd, failure.number, failure.call);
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

// clone3(2) into a cgroup, with any namespaces: the cgroup is the
// child's from its first step. No stack: it goes on as after fork.
pid_t new_process_in(int cgroup, unsigned long namespaces) {
  clone_args arguments{};
  arguments.flags = namespaces | CLONE_INTO_CGROUP;
  arguments.exit_signal = static_cast<decltype(arguments.exit_signal)>(SIGCHLD);
  arguments.cgroup = static_cast<decltype(arguments.cgroup)>(cgroup);
  return static_cast<pid_t>(
      ::syscall(SYS_clone3, &arguments, sizeof arguments));
}

// fork(2), or clone(2) into new namespaces, which fork cannot.
pid_t new_process(unsigned long namespaces, int cgroup) {
  if (cgroup >= 0) {
    return new_process_in(cgroup, namespaces);
  }
  if (namespaces == 0) {
    return ::fork();
  }
  // No stack given: the child goes on on a copy of this one, as after fork.
  // s390 takes the stack first and the flags second; the others the flags
  // first. Swapped, the flags would be the stack, and a child without
  // SIGCHLD is one that wait() never sees end.
#if defined(__s390__)
  return static_cast<pid_t>(::syscall(SYS_clone, nullptr, namespaces | SIGCHLD,
                                      nullptr, nullptr, nullptr));
#else
  return static_cast<pid_t>(::syscall(SYS_clone, namespaces | SIGCHLD, nullptr,
                                      nullptr, nullptr, nullptr));
#endif
}

// The call that new_process makes for a request, as its errors name it.
const char *process_call(const spawn_request &request) {
  if (request.cgroup >= 0) {
    return "clone3";
  }
  return request.namespaces == 0 ? "fork" : "clone";
}

} // namespace

result<started_child> spawn_started(const spawn_request &request) {
  // The pipe closes on a successful exec; bytes in it mean it failed.
  result<pipe_ends> report = make_pipe(O_CLOEXEC);
  if (!report) {
    return report.failure();
  }
  const pid_t pid = new_process(request.namespaces, request.cgroup);
  if (pid < 0) {
    return last_error(process_call(request));
  }
  if (pid == 0) {
    start_child(request, report->write.get());
  }
  if (request.own_group) {
    // The child does so too; whichever comes first, the group exists once
    // this returns, so that a signal to it can never miss. EACCES: the
    // child has execed, and made it already.
    (void)::setpgid(pid, pid);
  }
  return started_child{child_process(pid), std::move(report->read)};
}

result<child_process> spawn_exiting(const spawn_request &request) {
  const pid_t pid = new_process(request.namespaces, request.cgroup);
  if (pid < 0) {
    return last_error(process_call(request));
  }
  if (pid == 0) {
    ::_exit(0);
  }
  return child_process(pid);
}

std::optional<error> start_failure(file_descriptor &report) {
  const result<std::string> bytes = read_to_end(report.get());
  report.reset();
  int number = 0;
  if (!bytes || bytes->size() < sizeof number) {
    return std::nullopt;
  }
  std::memcpy(&number, bytes->data(), sizeof number);
  return error{number, bytes->substr(sizeof number)};
}

int exec_error(file_descriptor &report) {
  const std::optional<error> failure = start_failure(report);
  return failure ? failure->number : 0;
}

result<child_process> spawn(const spawn_request &request) {
  result<started_child> started = spawn_started(request);
  if (!started) {
    return started.failure();
  }
  const int error = exec_error(started->exec_report);
  if (error != 0) {
    // Reaped here, not killed; one that outruns the bound is killed and
    // reaped as it is dropped.
    const result<int> ended =
        started->process.wait_until(deadline::after(failed_start_exit));
    (void)ended;
    return base::error{error, exec_call};
  }
  return std::move(started->process);
}

bool on_path(std::string_view program) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) {
    return false;
  }
  std::string_view directories = path;
  while (!directories.empty()) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    directories.remove_prefix(
        colon == std::string_view::npos ? directories.size() : colon + 1);
    if (directory.empty()) {
      continue;
    }
    std::string candidate(directory);
    candidate += '/';
    candidate += program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

} // namespace base
