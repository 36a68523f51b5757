// The event log's JSON lines: one a tracepoint's event or a proc
// connector message of a run, and one a run's own record after them.
#pragma once

#include "events/perf_records.h"
#include "events/proc_connector.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace runner {

// Which run of which build, in which scenario, an event belongs to.
struct line_origin {
  const std::string &build;
  std::string_view scenario;
  long run;
  pid_t run_pid;
};

std::string event_line(const line_origin &origin, const kernel_event &event);
std::string connector_line(const line_origin &origin,
                           const connector_event &event);

// A run as a whole, after its events: when it started and ended
// (CLOCK_MONOTONIC, the events' clock), the thread whose exec the new
// image came from (old_pid of its last sched_process_exec; none without
// one), how many threads its records came from, and its class.
struct run_summary {
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  std::optional<pid_t> exec_tid;
  std::size_t threads = 0;
  std::string_view run_class;
};
std::string run_line(const line_origin &origin, const run_summary &run);

} // namespace runner
