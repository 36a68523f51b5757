#include "child_process.h"

#include "file_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace base {
namespace {

// Where the kernel has no pidfd_open (before Linux 5.3) or refuses it, an
// end is looked for in steps: a millisecond at first, then twice as long
// each time, up to this.
constexpr milliseconds longest_look_step(50);
// A kernel may wake a poller of the descriptor a moment before the child's
// end shows, and not again (a race later kernels closed): between polls
// this long the end is looked for too.
constexpr milliseconds longest_descriptor_wait(100);

// A descriptor that polls readable once the process has ended, unreaped;
// errno says why there is none.
file_descriptor process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return file_descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  errno = ENOSYS;
  return {};
#endif
}

// Whether the child has ended, left unreaped; a PID that is no child to
// wait for any more has nothing left to wait for either.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 ||
         info.si_pid == pid;
}

} // namespace

// On Linux a wait status of 256 gives exited with status 1; 9 gives signal 9 and leaves status at
// -1.
exit_state exit_state::from_wait_status(int wait_status) {
  exit_state state;
  if (WIFEXITED(wait_status)) {
    state.exited = true;
    state.status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    state.signal = WTERMSIG(wait_status);
  }
  return state;
}

child_process &child_process::operator=(child_process &&other) noexcept {
  if (this != &other) {
    // The child held so far is ended first: overwriting pid_ would leave it running with no owner
    // to reap it.
    kill_and_reap();
    pid_ = other.pid_;
    wait_status_ = other.wait_status_;
    other.pid_ = -1;
    other.wait_status_.reset();
  }
  return *this;
}

result<void> child_process::signal(int number) const {
  if (!running()) {
    return {};
  }
  if (::kill(pid_, number) != 0) {
    return last_error("kill");
  }
  return {};
}

result<int> child_process::wait() {
  if (wait_status_) {
    return *wait_status_;
  }
  if (pid_ <= 0) {
    return error{ECHILD, "waitpid"};
  }
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, __WALL);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return last_error("waitpid");
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      wait_status_ = status;
      return status;
    }
  }
}

bool child_process::ends_by(deadline until) const {
  if (!running()) {
    return true;
  }
  const file_descriptor watched = process_descriptor(pid_);
  if (!watched && errno == ESRCH) {
    // Reaped elsewhere already.
    return true;
  }
  while (watched) {
    pollfd ready{watched.get(), POLLIN, 0};
    const int count =
        ::poll(&ready, 1, poll_timeout(until, longest_descriptor_wait));
    if (count > 0 || (count == 0 && has_ended(pid_))) {
      return true;
    }
    if (count < 0 && errno != EINTR) {
      break;
    }
    if (until.passed()) {
      return false;
    }
  }
  milliseconds step(1);
  for (;;) {
    if (has_ended(pid_)) {
      return true;
    }
    if (until.passed()) {
      return false;
    }
    std::this_thread::sleep_for(std::min(step, until.left()));
    step = std::min(step * 2, longest_look_step);
  }
}

result<int> child_process::wait_until(deadline until) {
  if (wait_status_) {
    return *wait_status_;
  }
  if (pid_ <= 0) {
    return error{ECHILD, "waitpid"};
  }
  for (;;) {
    if (!ends_by(until)) {
      return error{ETIMEDOUT, "waitpid"};
    }
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG | __WALL);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return last_error("waitpid");
    }
    if (got == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
      wait_status_ = status;
      return status;
    }
    if (got == 0) {
      // Ended, but its end is a tracer's to take first: looked at again.
      std::this_thread::sleep_for(std::min(milliseconds(1), until.left()));
    }
  }
}

std::optional<int> child_process::try_wait() {
  if (!running()) {
    return wait_status_;
  }
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG | __WALL);
  // waitpid returns 0 while the child has not ended; that and an error both leave the status
  // unset, so the caller gets nullopt.
  if (got == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
    wait_status_ = status;
  }
  return wait_status_;
}

void child_process::kill_and_reap() {
  if (!running()) {
    return;
  }
  ::kill(pid_, SIGKILL);
  const result<int> ended = wait();
  if (!ended) {
    // Reaped elsewhere already (ECHILD): nothing is left to wait for.
    wait_status_ = 0;
  }
}

pid_t child_process::release() {
  const pid_t pid = pid_;
  pid_ = -1;
  wait_status_.reset();
  return pid;
}

} // namespace base
