// The run loop: slots, deadlines, output, reaping.
#pragma once

#include "context.h"
#include "file_descriptor.h"
#include "result.h"
#include "run_bounds.h"
#include "settings.h"
#include "tally.h"

#include <optional>
#include <sys/types.h>
#include <vector>

namespace runner {

// What all runs share: signals taken as data (SIGCHLD, SIGINT, SIGTERM),
// the /dev/null every run reads, and the interrupt, once one came.
struct run_loop {
  base::file_descriptor signals;
  base::file_descriptor null_input;
  int interrupt_signal = 0;
  // Why no run could start at all, for want of the runner's resources.
  std::optional<base::error> runner_fault;
  // The runs killed whose end never came: the runner could not reap them.
  std::vector<pid_t> left_to_kernel;
  // As a guest's PID 1: the heartbeat goes out while runs go on.
  bool heartbeat = false;
  // As a guest's PID 1: a hung or unexpected run stops its pair, and the
  // first run of the program itself is held before its exec.
  bool guest = false;
};

// Takes the signals and opens /dev/null; says why on standard error when
// it cannot.
std::optional<run_loop> prepare_runs();

// Runs the program settings.runs times, at most settings.jobs at once,
// into tally. Returns false when interrupted or when the loop failed;
// every run still going then is killed and reaped.
bool run_program(run_loop &loop, const settings &chosen, context &way,
                 program_tally &tally, bool show_progress);

} // namespace runner
