// The judge of a run's events.
#include "events/event_checks.h"

#include "events/perf_records.h"
#include "events/proc_connector.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace runner {
namespace {

// The fields that each tracepoint must have for the judge.
struct needed_fields {
  event_kind kind;
  std::array<std::string_view, 3> names; // "": none
};
// group_dead is not asked for here, because the checks accept an exit that does not carry it.
constexpr std::array needed{
    needed_fields{event_kind::fork, {"common_type", "child_pid", ""}},
    needed_fields{event_kind::exit, {"common_type", "pid", ""}},
    needed_fields{event_kind::exec, {"common_type", "pid", "old_pid"}},
    needed_fields{event_kind::prepare_exec, {"common_type", "", ""}},
};

// The field that names the task each tracepoint fired in: the parent of a
// fork, the task that exits, the task that execs (its new TID).
constexpr std::array own_fields{
    needed_fields{event_kind::fork, {"parent_pid", "", ""}},
    needed_fields{event_kind::exit, {"pid", "", ""}},
    needed_fields{event_kind::exec, {"pid", "", ""}},
    needed_fields{event_kind::prepare_exec, {"pid", "", ""}},
};

// Goes through the formats in their order and reports the first gap. A kind that has no format
// among them is not missed here, so the caller must know by other means which tracepoints it
// opened.
std::string first_missing(std::span<const known_format> formats,
                          std::span<const needed_fields> wanted) {
  for (const known_format &known : formats) {
    for (const needed_fields &entry : wanted) {
      if (entry.kind != known.kind) {
        continue;
      }
      for (const std::string_view name : entry.names) {
        if (!name.empty() && known.format.field(name) == nullptr) {
          return known.format.name + " has no field " + std::string(name);
        }
      }
    }
  }
  return {};
}

// Must agree with own_fields: a fork is named by its parent_pid, every other kind by its pid.
// Empty when the event lacks that field.
std::optional<pid_t> own_thread(const kernel_event &event) {
  return event.kind == event_kind::fork ? event.parent_pid : event.pid;
}

// An exit without a pid matches nobody, as an empty optional never equals a number.
bool has_exit_of(std::span<const kernel_event> events, pid_t who) {
  return std::any_of(events.begin(), events.end(), [who](const auto &event) {
    return event.kind == event_kind::exit && event.pid == who;
  });
}

// The exits before the exec: of the old leader and of every thread created
// before it but the one that became it, each with group_dead false where
// the kernel says it. A thread the new image makes (a sanitizer's runtime
// does) is none of the exec's business.
std::string check_exits(std::span<const kernel_event> before, pid_t pid,
                        pid_t former,
                        std::span<const kernel_event> after_start) {
  if (!has_exit_of(before, pid)) {
    return "no sched_process_exit of the old leader " + std::to_string(pid) +
           " before the exec";
  }
  for (const pid_t thread : threads_made(before)) {
    if (thread != former && !has_exit_of(before, thread)) {
      return "no sched_process_exit of thread " + std::to_string(thread) +
             " before the exec";
    }
  }
  // The whole stretch after the start is searched, both sides of the exec: the thread that execs
  // takes over the PID, so its old TID vanishes without an exit of its own.
  if (has_exit_of(after_start, former)) {
    return "a sched_process_exit of the execing thread's old TID " +
           std::to_string(former);
  }
  for (const kernel_event &event : before) {
    // While the exec is under way the thread that called it still lives, so no exit before it can
    // be the group's last. A missing group_dead counts as false.
    if (event.kind == event_kind::exit && event.group_dead.value_or(false)) {
      return "group_dead is true for the exit of " +
             std::to_string(event.pid.value_or(0)) + " before the exec";
    }
  }
  return {};
}

// Where the kernel has sched_prepare_exec: one from the old TID before the
// first exit that the exec caused.
// The threads the exec kills exit after it; a leader that had ended on
// its own (a scenario's) exits before it, which the order cannot tell
// apart, so only its place before the exec is asked.
std::string check_prepare(std::span<const kernel_event> before, pid_t former) {
  const bool prepared =
      std::any_of(before.begin(), before.end(), [former](const auto &event) {
        // The sample's own thread is compared, not a pid field, which missing_field does not
        // require of this tracepoint.
        return event.kind == event_kind::prepare_exec && event.thread == former;
      });
  return prepared ? std::string()
                  : "no sched_prepare_exec from the old TID " +
                        std::to_string(former) + " before the exec";
}

std::string check_last_exit(std::span<const kernel_event> after, pid_t pid) {
  // Searched from the back, so that exits of threads the new image made may come before it.
  const auto last =
      std::find_if(after.rbegin(), after.rend(), [](const auto &event) {
        return event.kind == event_kind::exit;
      });
  // No exit after the exec, or a last one without group_dead, leaves nothing to judge and passes.
  if (last == after.rend() || !last->group_dead) {
    return {};
  }
  if (!*last->group_dead || last->pid != pid) {
    return "the last sched_process_exit is not the PID's with group_dead "
           "true";
  }
  return {};
}

} // namespace

std::string missing_field(std::span<const known_format> formats) {
  return first_missing(formats, needed);
}

std::string missing_own_field(std::span<const known_format> formats) {
  return first_missing(formats, own_fields);
}

std::optional<pid_t> in_first_numbering(std::vector<kernel_event> &events,
                                        pid_t pid) {
  // After an exec the calling thread bears the PID, so the first exec whose thread is pid is the
  // run's start, and its pid field gives the same task in the first numbering. With thread 7 and
  // pid field 4007, 4007 is returned.
  const auto start =
      std::find_if(events.begin(), events.end(), [pid](const auto &event) {
        return event.kind == event_kind::exec && event.thread == pid;
      });
  if (start == events.end() || !start->pid) {
    return std::nullopt;
  }
  const pid_t first = *start->pid;
  // Renumbering must come after the search above, which relies on the runner's numbering. An event
  // without its own field keeps its old thread number; where nothing is returned, no event has
  // been changed.
  for (kernel_event &event : events) {
    if (const std::optional<pid_t> own = own_thread(event)) {
      event.thread = *own;
    }
  }
  return first;
}

// A run that passes, with PID 100: exec with pid and old_pid 100; forks of 101 and 102; exits of
// 100 and 102; exec with pid 100 and old_pid 101; at last the exit of 100 with group_dead true.
// The checks go by position, so events out of time order would give false findings.
std::string check_events(std::span<const kernel_event> events, pid_t pid,
                         bool has_prepare_exec) {
  const auto is_exec = [](const kernel_event &event) {
    return event.kind == event_kind::exec;
  };
  const auto start = std::find_if(events.begin(), events.end(), is_exec);
  // The run's start is an exec by the main thread itself, hence both fields hold the PID.
  if (start == events.end() || start->pid != pid || start->old_pid != pid) {
    return "no sched_process_exec of the run's own start";
  }
  const std::span<const kernel_event> after_start(start + 1, events.end());
  const auto execs =
      std::count_if(after_start.begin(), after_start.end(), is_exec);
  // Exactly one exec from here on also means that the search below finds it, so it can be
  // dereferenced without a test for the end.
  if (execs != 1) {
    return std::to_string(execs) +
           " sched_process_exec events after the run's own start, not 1";
  }
  const auto exec =
      std::find_if(after_start.begin(), after_start.end(), is_exec);
  if (exec->pid != pid) {
    return "the sched_process_exec names pid " +
           std::to_string(exec->pid.value_or(0)) + ", not the run's PID";
  }
  const pid_t former = exec->old_pid.value_or(0);
  if (former == pid) {
    return "the exec came from the main thread: its old_pid is the PID";
  }
  // The search ends at the exec, so a thread that the new image creates cannot stand in for the
  // one that called it.
  const bool created = std::any_of(
      after_start.begin(), exec, [former](const kernel_event &event) {
        return event.kind == event_kind::fork && event.child_pid == former;
      });
  if (!created) {
    return "the exec's old_pid " + std::to_string(former) +
           " names no thread the events saw created";
  }
  // Neither span holds an exec: before lies between the two, after follows the second. check_exits
  // gets after_start as well, for the old TID's exit on either side.
  const std::span<const kernel_event> before(after_start.begin(), exec);
  const std::span<const kernel_event> after(exec + 1, after_start.end());
  std::string problem = check_exits(before, pid, former, after_start);
  if (problem.empty() && has_prepare_exec) {
    problem = check_prepare(before, former);
  }
  if (problem.empty()) {
    problem = check_last_exit(after, pid);
  }
  return problem;
}

// Each fork with a child_pid counts, in event order; the event does not say here whether the child
// is a thread or a new process.
std::vector<pid_t> threads_made(std::span<const kernel_event> events) {
  std::vector<pid_t> threads;
  for (const kernel_event &event : events) {
    if (event.kind == event_kind::fork && event.child_pid) {
      threads.push_back(*event.child_pid);
    }
  }
  return threads;
}

std::string check_connector(std::span<const connector_event> events, pid_t pid,
                            std::span<const pid_t> thread_forks) {
  std::vector<const connector_event *> execs;
  for (const connector_event &event : events) {
    if (event.kind == connector_kind::exec) {
      execs.push_back(&event);
    }
  }
  // Any other count is refused before execs[1] is read. The messages are taken in the order given,
  // so the second must be the later one.
  if (execs.size() != 2) {
    return "the proc connector gave " + std::to_string(execs.size()) +
           " PROC_EVENT_EXEC messages, not 2 (the run's own start and its "
           "exec)";
  }
  const connector_event &exec = *execs[1];
  if (exec.pid != pid || exec.tgid != pid) {
    return "the proc connector's PROC_EVENT_EXEC names process_pid " +
           std::to_string(exec.pid) + " and process_tgid " +
           std::to_string(exec.tgid) + ", not the PID twice";
  }
  for (const pid_t thread : thread_forks) {
    const bool forked = std::any_of(
        events.begin(), events.end(), [thread, pid](const auto &event) {
          // The child's tgid must be the PID: a fork that made a separate process does not count
          // for the thread. With no thread_forks, nothing is asked here.
          return event.kind == connector_kind::fork && event.pid == thread &&
                 event.tgid == pid;
        });
    if (!forked) {
      return "the proc connector gave no PROC_EVENT_FORK of thread " +
             std::to_string(thread);
    }
  }
  return {};
}

} // namespace runner
