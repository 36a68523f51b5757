// The event log's JSON lines: one a tracepoint's event or a proc
// connector message of a run.
#pragma once

#include "events/perf_records.h"
#include "events/proc_connector.h"

#include <string>
#include <sys/types.h>

namespace runner {

// Which run of which build an event belongs to, and where it came from.
struct line_origin {
  const std::string &build;
  long run;
  pid_t run_pid;
};

std::string event_line(const line_origin &origin, const kernel_event &event);
std::string connector_line(const line_origin &origin,
                           const connector_event &event);

} // namespace runner
