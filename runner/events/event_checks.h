// What a run's events must show: the tracepoints' account of an exec from a
// thread other than the main one, and the proc connector's.
#pragma once

#include "events/perf_records.h"
#include "events/proc_connector.h"

#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace runner {

// The fields that the judge needs of each tracepoint that it opens, and
// the first one that a format lacks, as "sched_process_exec has no field
// old_pid"; empty when none is missing.
std::string missing_field(std::span<const known_format> formats);

// In a PID namespace other than the first, the tracepoints' fields name
// the tasks as the first namespace numbers them, and each sample's own
// thread as the namespace of the runner, which opened the events. The
// field of each tracepoint that names the task it fired in, which the
// judge then needs too, and the first one that a format lacks; empty when
// none is missing.
std::string missing_own_field(std::span<const known_format> formats);

// The events of the run whose PID is pid in the runner's namespace, with
// each one's thread renumbered as the first namespace numbers it, from
// the field that names the task the tracepoint fired in; and the run's PID
// in that numbering, from the sched_process_exec of its own start. None
// where the events hold no such exec.
std::optional<pid_t> in_first_numbering(std::vector<kernel_event> &events,
                                        pid_t pid);

// What the events of a run show, sorted by time, for a run whose PID is
// pid; empty when they show what the kernel promises of an exec from a
// thread other than the main one. has_prepare_exec: the kernel has that
// tracepoint, so it must be there.
std::string check_events(std::span<const kernel_event> events, pid_t pid,
                         bool has_prepare_exec);

// The threads made within these events: the child of each
// sched_process_fork, in order.
std::vector<pid_t> threads_made(std::span<const kernel_event> events);

// What the proc connector shows of a run: after its own start, exactly one
// exec naming the PID as both thread and process, and a fork of every
// thread that the tracepoints saw created (thread_forks), each a thread of
// the PID. Empty when it shows that.
std::string check_connector(std::span<const connector_event> events, pid_t pid,
                            std::span<const pid_t> thread_forks);

} // namespace runner
