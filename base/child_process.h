// The owner of one child process: dropped while the child may still run, it
// kills it (SIGKILL) and reaps it, so that no child outlives its owner by
// accident, whatever path the owner's scope is left by.
#pragma once

#include "clock.h"
#include "result.h"

#include <optional>
#include <sys/types.h>

namespace base {

// How a child ended, from its wait status.
struct exit_state {
  bool exited = false; // by exit: status holds its exit status
  int status = -1;
  int signal = 0; // killed by this signal

  static exit_state from_wait_status(int wait_status);
};

class child_process {
public:
  child_process() = default;
  explicit child_process(pid_t pid) : pid_(pid) {}
  ~child_process() { kill_and_reap(); }

  child_process(child_process &&other) noexcept
      : pid_(other.pid_), wait_status_(other.wait_status_) {
    other.pid_ = -1;
    other.wait_status_.reset();
  }
  child_process &operator=(child_process &&other) noexcept;
  child_process(const child_process &) = delete;
  child_process &operator=(const child_process &) = delete;

  pid_t pid() const { return pid_; }
  // Held and not reaped yet.
  bool running() const { return pid_ > 0 && !wait_status_; }
  // The wait status, once reaped.
  std::optional<int> wait_status() const { return wait_status_; }

  // kill(2) while it runs; nothing once reaped.
  result<void> signal(int number) const;
  // Waits until it ends or the deadline passes, whichever comes first, and
  // returns the wait status (stops of a tracee are not an end). One still
  // running at the deadline is the error ETIMEDOUT of "waitpid": it runs
  // on, and its owner names it and kills and reaps it (dropped, or
  // kill_and_reap). One reaped already gives its status at once.
  result<int> wait_until(deadline until);
  // Whether it ends by the deadline, left unreaped: its PID stays its own,
  // as a signal to the process group it leads needs.
  bool ends_by(deadline until) const;
  // Blocks until it ends and returns the wait status; EINTR is retried.
  // Only where its end is certain (it has been sent SIGKILL) or the
  // caller's own time is bounded from outside.
  result<int> wait();
  // The wait status if it has ended, without blocking.
  std::optional<int> try_wait();
  // A caller that reaped it itself (waitpid(-1, ...)) records how it ended.
  void reaped(int wait_status) { wait_status_ = wait_status; }
  // Kills (SIGKILL) and reaps it now, if it still runs.
  void kill_and_reap();
  // Gives the child away unreaped: the caller reaps it.
  [[nodiscard]] pid_t release();

private:
  pid_t pid_ = -1;
  std::optional<int> wait_status_;
};

} // namespace base
