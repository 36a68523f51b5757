// The plain context: each run is the program started as it is, with
// /dev/null as its input and both outputs captured, nothing between.
#include "context_plain.h"

#include "context.h"
#include "file_descriptor.h"
#include "result.h"
#include "settings.h"
#include "spawn.h"

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace runner {
namespace {

// Two clock ticks of /proc/PID/stat (sysconf(_SC_CLK_TCK)).
timespec two_clock_ticks() {
  constexpr long nanoseconds_a_second = 1000000000;
  constexpr long held_ticks = 2;
  // The kernel's USER_HZ, where sysconf cannot say.
  constexpr long usual_ticks = 100;
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) {
    ticks = usual_ticks;
  }
  const long length = held_ticks * nanoseconds_a_second / ticks;
  return {length / nanoseconds_a_second, length % nanoseconds_a_second};
}

// A child's hold before its exec, so that a thread the program makes at
// once is born two ticks after the process and a start time that the exec
// loses shows in /proc/PID/stat: async-signal-safe.
base::set_up_failure hold_for(timespec length) {
  while (::nanosleep(&length, &length) != 0 && errno == EINTR) {
  }
  return {};
}

class plain_context final : public context {
public:
  base::result<started_run> start(const run_request &request) override {
    base::spawn_request spawn;
    return start_spawned(request, spawn);
  }
};

} // namespace

base::result<started_run> start_spawned(const run_request &request,
                                        base::spawn_request &spawn) {
  base::result<base::pipe_ends> out = base::make_capture_pipe();
  if (!out) {
    return out.failure();
  }
  base::result<base::pipe_ends> err = base::make_capture_pipe();
  if (!err) {
    return err.failure();
  }
  // A context that starts a command of its own (a wrapper, a runtime)
  // names it: the run's process is then not the launcher.
  const bool is_launcher = spawn.path == nullptr;
  if (is_launcher) {
    spawn.path = request.path;
    spawn.argv = request.argv;
  }
  if (request.held) {
    // The context's own last step stays last.
    spawn.before_exec = [length = two_clock_ticks(),
                         then = std::move(spawn.before_exec)] {
      const base::set_up_failure held = hold_for(length);
      return held.number != 0 || !then ? held : then();
    };
  }
  spawn.input = request.input.get();
  spawn.output = out->write.get();
  spawn.error = err->write.get();
  // Whether the exec failed is learnt when the run ends: waiting here for
  // each exec would cost the runner a wake-up per run.
  base::result<base::started_child> started = base::spawn_started(spawn);
  if (!started) {
    return started.failure();
  }
  // The child's ends close as this returns: only the child holds them.
  return started_run{std::move(started->process),
                     std::move(out->read),
                     std::move(err->read),
                     std::move(started->exec_report),
                     spawn.own_group,
                     is_launcher};
}

std::vector<std::string> words_of(const run_request &request) {
  std::vector<std::string> words;
  for (char *const *word = request.argv; *word != nullptr; ++word) {
    words.emplace_back(*word);
  }
  return words;
}

std::unique_ptr<context> make_plain(const settings & /*chosen*/,
                                    std::string_view /*name*/) {
  return std::make_unique<plain_context>();
}

} // namespace runner
