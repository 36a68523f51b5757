// The programs the tool starts, and the waits for them, none without a
// bound.
#include "helper_programs.h"

#include "argument_vector.h"
#include "io.h"
#include "signals.h"
#include "spawn.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kernel {
namespace {

// A helper that outran its bound, named on standard error; it is killed and
// reaped here.
void name_outran(helper &started, const std::string &what) {
  std::fprintf(stderr, "exec-tid-check-kernel: %s: %s, killed\n",
               started.name.c_str(), what.c_str());
  started.output.reset();
  started.process.kill_and_reap();
}

} // namespace

// Starts words[0], looked up on the search path, with empty input and its output on a pipe;
// standard error stays the tool's own. The words must not be empty, since front() is read
// unchecked.
base::result<helper> start_helper(const std::vector<std::string> &words) {
  base::result<base::file_descriptor> nothing =
      base::open_file("/dev/null", O_RDONLY);
  if (!nothing) {
    return nothing.failure();
  }
  base::result<base::pipe_ends> output = base::make_pipe(O_CLOEXEC);
  if (!output) {
    return output.failure();
  }
  base::argument_vector argv(words);
  base::spawn_request request;
  request.path = words.front().c_str();
  request.argv = argv.data();
  request.input = nothing->get();
  request.output = output->write.get();
  request.keep_error = true;
  request.search_path = true;
  // qemu above all must not outlive the tool, SIGKILL included.
  request.die_with_parent = true;
  base::result<base::child_process> started = base::spawn(request);
  if (!started) {
    // Only a program that could not be executed is named here; other failures are left to the
    // caller to report.
    if (base::is_exec_failure(started.failure())) {
      std::fprintf(stderr, "exec-tid-check-kernel: %s: %s\n",
                   words.front().c_str(),
                   std::strerror(started.failure().number));
    }
    return started.failure();
  }
  // Only the read end moves out. The tool's write end closes on return, without which a reader
  // would never see the output end.
  return helper{std::move(*started), std::move(output->read), words.front()};
}

bool exited_zero(helper &started) {
  // Closed before the wait, so a helper still writing gets a broken pipe instead of blocking on a
  // full one until the bound.
  started.output.reset();
  const base::result<int> ended =
      started.process.wait_until(base::deadline::after(helper_exit_bound));
  if (!ended && ended.failure().number == ETIMEDOUT) {
    name_outran(started, "still running " +
                             std::to_string(helper_exit_bound.count()) +
                             " s after its output ended");
  }
  if (!ended) {
    return false;
  }
  // A helper ended by a signal has no exit status and counts as failed.
  const base::exit_state state = base::exit_state::from_wait_status(*ended);
  return state.exited && state.status == 0;
}

// True means the caller should read now; false means that signal or timed_out has been set to say
// why not.
bool wait_limits::wait_readable(int fd) {
  for (;;) {
    // poll skips a negative descriptor, so without signals the second entry is inert.
    std::array<pollfd, 2> fds{
        {{fd, POLLIN, 0},
         {signals != nullptr ? signals->get() : -1, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), base::poll_timeout(until)) < 0 &&
        errno != EINTR) {
      // The read that follows says what is wrong.
      return true;
    }
    // A signal is looked for first, then the deadline, then the data: a descriptor that is ready
    // still loses to either of them. An interrupted poll falls through the same tests and goes
    // round again.
    if (signals != nullptr) {
      if (const std::optional<int> taken = base::next_signal(*signals)) {
        signal = *taken;
        return false;
      }
    }
    if (until.passed()) {
      timed_out = true;
      return false;
    }
    // Any event counts, not just POLLIN: a closed pipe may show only POLLHUP, and the read must
    // run to find the end.
    if (fds[0].revents != 0) {
      return true;
    }
  }
}

// Gives the text only once the output has ended within the deadline; a partial text is dropped on
// failure.
base::result<std::string> read_output(helper &started, base::deadline until,
                                      std::size_t most) {
  // With no signals to watch, the wait can fail only by the deadline, hence ETIMEDOUT after the
  // loop.
  wait_limits watch{nullptr, until};
  std::string text;
  std::array<std::byte, 65536> bytes{};
  while (watch.wait_readable(started.output.get())) {
    const base::result<std::size_t> count =
        base::read_some(started.output.get(), bytes);
    if (!count) {
      return count.failure();
    }
    if (*count == 0) {
      return text;
    }
    text.append(reinterpret_cast<const char *>(bytes.data()), *count);
    // Tested after the append: exactly most bytes pass, one more is EFBIG. The text can overshoot
    // by at most one buffer, 65536 bytes, before that.
    if (text.size() > most) {
      return base::error{EFBIG, "read"};
    }
  }
  return base::error{ETIMEDOUT, "read"};
}

// The bound covers the output alone; the exit afterwards has helper_exit_bound to itself. The size
// is unlimited in practice.
std::optional<std::string> whole_output(helper &started,
                                        std::chrono::seconds bound) {
  base::result<std::string> text = read_output(
      started, base::deadline::after(bound), std::string().max_size());
  if (!text && text.failure().number == ETIMEDOUT) {
    name_outran(started, "its output had not ended after " +
                             std::to_string(bound.count()) + " s");
  }
  // A failed read skips exited_zero, which matters after a timeout, as name_outran has already
  // reaped the process.
  if (!text || !exited_zero(started)) {
    return std::nullopt;
  }
  return std::move(*text);
}

} // namespace kernel
