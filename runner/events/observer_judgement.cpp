// The judgement of an observer's view: its events matched to runs by the
// runs' windows and tasks, then each run's class, the first that applies.
#include "events/observer_judgement.h"

#include "events/observer_lines.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace runner {
namespace {

// Whether the event names the run's process or its exec'ing thread.
bool names_run(const observed_event &event, const run_truth &run) {
  const auto is = [](const std::optional<pid_t> &field, pid_t task) {
    return field && *field == task;
  };
  if (is(event.pid, run.pid)) {
    return true;
  }
  return run.exec_tid && *run.exec_tid != run.pid &&
         (is(event.pid, *run.exec_tid) || is(event.tid, *run.exec_tid) ||
          is(event.old_tid, *run.exec_tid));
}

bool holds(const run_truth &run, std::uint64_t time) {
  return run.start_ns <= time && time <= run.end_ns;
}

// Read before any run started, or at a time not known: every run counts
// as started.
bool started_by(const run_truth &run, std::uint64_t received) {
  return received == 0 || run.start_ns <= received;
}

// The events of each run, and the runs that a lost event spoils.
void match(std::span<const run_truth> truth,
           std::span<const observed_event> seen,
           std::vector<observed_run> &runs, std::vector<bool> &lost) {
  std::optional<std::uint64_t> last_time;
  for (std::size_t at = 0; at < seen.size(); ++at) {
    const observed_event &event = seen[at];
    if (event.kind == observed_kind::ready) {
      continue;
    }
    if (event.kind == observed_kind::lost) {
      for (std::size_t run = 0; run < truth.size(); ++run) {
        const bool spoilt = event.time_ns
                                ? holds(truth[run], *event.time_ns)
                                : truth[run].end_ns > last_time.value_or(0) &&
                                      started_by(truth[run], event.received_ns);
        if (spoilt) {
          lost[run] = true;
          runs[run].events.push_back(at);
        }
      }
    } else if (event.time_ns) {
      for (std::size_t run = 0; run < truth.size(); ++run) {
        if (holds(truth[run], *event.time_ns) && names_run(event, truth[run])) {
          runs[run].events.push_back(at);
        }
      }
    } else {
      std::optional<std::size_t> latest;
      for (std::size_t run = 0; run < truth.size(); ++run) {
        if (names_run(event, truth[run]) &&
            started_by(truth[run], event.received_ns) &&
            (!latest || truth[*latest].start_ns <= truth[run].start_ns)) {
          latest = run;
        }
      }
      if (latest) {
        runs[*latest].events.push_back(at);
      }
    }
    if (event.time_ns) {
      last_time = *event.time_ns;
    }
  }
}

// What the observer said of one run's exec from its thread.
struct exec_view {
  std::vector<const observed_event *> of_process; // the thread's exec, as P
  bool under_thread = false; // an exec under W, or W's under another PID
  bool failed = false;       // an exec_failed of P or W
};

exec_view exec_view_of(const run_truth &run,
                       const std::vector<const observed_event *> &events) {
  exec_view view;
  std::vector<const observed_event *> execs; // of P
  for (const observed_event *event : events) {
    const bool of_process = event->pid == run.pid;
    const bool of_thread = run.exec_tid && *run.exec_tid != run.pid &&
                           (event->pid == *run.exec_tid ||
                            (event->old_tid == *run.exec_tid && !of_process));
    if (event->kind == observed_kind::exec_failed &&
        (of_process || event->pid == run.exec_tid)) {
      view.failed = true;
    }
    if (event->kind != observed_kind::exec) {
      continue;
    }
    if (of_process) {
      execs.push_back(event);
    } else if (of_thread) {
      view.under_thread = true;
    }
  }
  // An exec of P that names a thread other than P's main one as its caller
  // is the thread's; one that names none is, where the observer told of as
  // many execs of P as the kernel did (the start's first), the last.
  for (const observed_event *exec : execs) {
    if (exec->old_tid && *exec->old_tid != run.pid) {
      view.of_process.push_back(exec);
    }
  }
  if (!execs.empty() && !execs.back()->old_tid &&
      static_cast<long>(execs.size()) >= run.execs) {
    view.of_process.push_back(execs.back());
  }
  return view;
}

// The observer saw W and never ended it: no exit of W, and no exec from
// W, which carries W into P.
bool ghost_of(const run_truth &run,
              const std::vector<const observed_event *> &events) {
  if (!run.exec_tid || *run.exec_tid == run.pid) {
    return false;
  }
  const pid_t thread = *run.exec_tid;
  bool seen = false;
  bool ended = false;
  for (const observed_event *event : events) {
    seen = seen || event->tid == thread;
    ended = ended ||
            (event->kind == observed_kind::exit && event->tid == thread) ||
            (event->kind == observed_kind::exec && event->old_tid == thread);
  }
  return seen && !ended;
}

long process_exits(const run_truth &run,
                   const std::vector<const observed_event *> &events) {
  return static_cast<long>(std::count_if(
      events.begin(), events.end(), [&run](const observed_event *event) {
        return event->kind == observed_kind::exit && event->pid == run.pid &&
               (!event->tid || *event->tid == run.pid);
      }));
}

bool stale_of(const run_truth &run, const exec_view &view) {
  return std::any_of(
      view.of_process.begin(), view.of_process.end(),
      [&run](const observed_event *exec) {
        return (exec->ppid && run.parent && *exec->ppid != *run.parent) ||
               (exec->argv && !run.argv.empty() && *exec->argv != run.argv);
      });
}

observer_class class_of(const run_truth &run,
                        const std::vector<const observed_event *> &events,
                        observer_source source) {
  // A run whose image came from its main thread has no exec from a thread
  // to be missed.
  const bool thread_exec = run.exec_tid && *run.exec_tid != run.pid;
  const exec_view view = exec_view_of(run, events);
  if (thread_exec && view.of_process.empty() && !view.under_thread &&
      !view.failed) {
    return observer_class::missed;
  }
  if (thread_exec && view.of_process.empty() && view.under_thread) {
    return observer_class::misattributed;
  }
  if (thread_exec && view.of_process.empty() && view.failed) {
    return observer_class::phantom;
  }
  if (ghost_of(run, events)) {
    return observer_class::ghost;
  }
  const long exits = source == observer_source::connector && run.connector_exits
                         ? *run.connector_exits
                         : run.tracepoint_exits;
  if (process_exits(run, events) > exits) {
    return observer_class::double_exit;
  }
  return stale_of(run, view) ? observer_class::stale : observer_class::ok;
}

} // namespace

std::string_view observer_class_name(observer_class which) {
  switch (which) {
  case observer_class::lost:
    return "lost";
  case observer_class::missed:
    return "missed";
  case observer_class::misattributed:
    return "misattributed";
  case observer_class::phantom:
    return "phantom";
  case observer_class::ghost:
    return "ghost";
  case observer_class::double_exit:
    return "double_exit";
  case observer_class::stale:
    return "stale";
  case observer_class::ok:
    break;
  }
  return "ok";
}

std::vector<observed_run> judge_observer(std::span<const run_truth> truth,
                                         std::span<const observed_event> seen,
                                         observer_source source) {
  std::vector<observed_run> runs(truth.size());
  std::vector<bool> lost(truth.size(), false);
  match(truth, seen, runs, lost);
  for (std::size_t run = 0; run < truth.size(); ++run) {
    if (lost[run]) {
      runs[run].which = observer_class::lost;
      continue;
    }
    std::vector<const observed_event *> events;
    for (const std::size_t at : runs[run].events) {
      events.push_back(&seen[at]);
    }
    runs[run].which = class_of(truth[run], events, source);
  }
  return runs;
}

} // namespace runner
