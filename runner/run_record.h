// One ended run as the run loop saw it: its end, its outputs and what its
// context saw, for the judge and the report.
#pragma once

#include "captured_text.h"
#include "child_process.h"
#include "identity.h"
#include "observations.h"
#include "process_status.h"
#include "result.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace runner {

// Which OK line makes a run ok.
enum class ok_rule {
  own_pid,        // exactly the OK line for the PID the runner started
  namespace_init, // exactly the OK line for PID 1
  any_equal,      // one verdict line among others, an OK line, N == N
};

struct run_record {
  pid_t pid = 0;
  base::exit_state ending;
  bool hung = false; // killed by the runner after the timeout
  // A hung run, as /proc showed it just before the kill; empty state: /proc
  // showed nothing.
  process_status hung_status;
  // Why a run was killed before its timeout: its exec was found stuck
  // (stuck_exec.h); empty: it was not.
  std::string stuck_exec;
  // Its process group got SIGTERM first, and SIGKILL only if it was still
  // there after the grace.
  bool group_terminated = false;
  bool group_killed = false;
  // Killed, and no end came within end_bound: left to the kernel.
  bool lost = false;
  int exec_error = 0; // the program could not be started
  captured_text out;
  captured_text err;
  ok_rule rule = ok_rule::own_pid;
  // What the context saw that the kernel does not promise; empty: nothing.
  std::string problem;
  std::vector<seen_item> seen;
  std::vector<seen_fact> facts;
  // The process's identity, as the run loop saw it.
  identity_looks identity;
  // Both outputs ended, and no end came within output_end_bound.
  bool lost_at_output_end = false;
  // Under a wrapper, the output that held the verdict line: "stdout" or
  // "stderr"; empty: none.
  std::string_view verdict_stream;
  // Under a wrapper, the verdict lines, where an output was too long to
  // keep whole: they may stand in the part left out.
  std::string verdict_lines;
  // Set when the run failed for want of the runner's own resources: it is
  // not counted, and started again.
  std::optional<base::error> runner_fault;
};

// EMFILE, ENFILE, EAGAIN or ENOMEM: the runner's own want, not the
// program's.
bool is_resource_error(int number);

} // namespace runner
