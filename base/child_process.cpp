/*
 * Signals, waits for and reaps one child. pid_ and wait_status_ are the shared state: once a
 * status is recorded, the methods here neither signal nor wait for that PID again, since the
 * kernel may have given it to another process.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace base {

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
