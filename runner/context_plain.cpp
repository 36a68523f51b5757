// The plain context: each run is the program started as it is, with
// /dev/null as its input and both outputs captured, nothing between.
#include "runner.h"
#include "spawn.h"

namespace runner {

base::result<started_run> start_plain(const run_request &request) {
  base::result<base::pipe_ends> out = base::make_capture_pipe();
  if (!out) {
    return out.failure();
  }
  base::result<base::pipe_ends> err = base::make_capture_pipe();
  if (!err) {
    return err.failure();
  }
  base::spawn_request spawn;
  spawn.path = request.path;
  spawn.argv = request.argv;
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
  return started_run{std::move(started->process), std::move(out->read),
                     std::move(err->read), std::move(started->exec_report)};
}

} // namespace runner
