// The programs the tool starts, and the files it finds: on $PATH, or
// installed beside it.
#include "kernel_tool.h"

#include "argument_vector.h"
#include "signals.h"
#include "spawn.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <unistd.h>

namespace kernel {
namespace {

// Relative to the tool's own directory: beside it, then where builds that
// are not user commands are installed.
constexpr std::array<std::string_view, 2> search_directories = {
    ".", "../libexec/exec-tid-check"};

} // namespace

// Starts words[0], looked up on the search path, with empty input and its output on a pipe. The
// pipe's write end stays in this function and closes on return, so the reader sees the end of
// output once the helper's side is closed. A failed exec is also reported on standard error; other
// failures are only returned.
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
    if (base::is_exec_failure(started.failure())) {
      std::fprintf(stderr, "exec-tid-check-kernel: %s: %s\n",
                   words.front().c_str(),
                   std::strerror(started.failure().number));
    }
    return started.failure();
  }
  return helper{std::move(*started), std::move(output->read)};
}

bool ended_well(helper &started) {
  // Closing the read end before waiting keeps a helper that still writes from blocking on a full
  // pipe, which would make the wait endless.
  started.output.reset();
  base::result<int> ended = started.process.wait();
  if (!ended) {
    return false;
  }
  const base::exit_state state = base::exit_state::from_wait_status(*ended);
  return state.exited && state.status == 0;
}

// Returns true when fd is worth reading, or false with signal or timed_out set. A signal is
// checked first, then the deadline, so both win over waiting data.
bool boot_watch::wait_readable(int fd) {
  for (;;) {
    std::array<pollfd, 2> fds{
        {{fd, POLLIN, 0},
         {signals != nullptr ? signals->get() : -1, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), base::poll_timeout(until)) < 0 &&
        errno != EINTR) {
      // The read that follows says what is wrong.
      return true;
    }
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
    // Nonzero revents include a hangup or an error, which the caller's read then meets.
    if (fds[0].revents != 0) {
      return true;
    }
  }
}

std::optional<std::string> installed_file(std::string_view name) {
  std::error_code failure;
  const std::filesystem::path own =
      std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) {
    return std::nullopt;
  }
  for (const std::string_view directory : search_directories) {
    // canonical fails for a path that does not exist, so it doubles as the existence test. For a
    // tool in /usr/bin, the second try is /usr/libexec/exec-tid-check.
    const std::filesystem::path found = std::filesystem::canonical(
        own.parent_path() / directory / name, failure);
    if (!failure) {
      return found.string();
    }
  }
  return std::nullopt;
}

} // namespace kernel
