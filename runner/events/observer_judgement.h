// An observer's view of each run judged against the kernel's own account
// of it: which of the observer's events belong to which run, and the class
// of each run.
#pragma once

#include "events/observer_lines.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace runner {

// In the order in which they are judged: the first that applies is the
// run's class.
enum class observer_class {
  lost,
  missed,
  misattributed,
  phantom,
  ghost,
  double_exit,
  stale,
  ok
};
inline constexpr std::array observer_classes{
    observer_class::lost,          observer_class::missed,
    observer_class::misattributed, observer_class::phantom,
    observer_class::ghost,         observer_class::double_exit,
    observer_class::stale,         observer_class::ok};
std::string_view observer_class_name(observer_class which);
constexpr std::size_t index_of(observer_class which) {
  return static_cast<std::size_t>(which);
}

// The kernel's account of one run, in the first PID namespace's numbers.
struct run_truth {
  long number = 0;            // within its pair, from 1
  std::uint64_t start_ns = 0; // its window, CLOCK_MONOTONIC
  std::uint64_t end_ns = 0;
  pid_t pid = 0; // P
  // W: the thread whose exec the new image came from; none where no
  // thread but the main one execed.
  std::optional<pid_t> exec_tid;
  std::optional<pid_t> parent;   // the run's parent process, where known
  std::vector<std::string> argv; // the exec's arguments; empty: not known
  long execs = 0;                // the tracepoints' execs of P, its start's too
  // The exits of the process P (its main thread's number) that each
  // account holds; none: the runner could not listen to the connector.
  long tracepoint_exits = 0;
  std::optional<long> connector_exits;
};

// A run's class, and the observer's events that belong to it, by their
// index in the events given.
struct observed_run {
  observer_class which = observer_class::ok;
  std::vector<std::size_t> events;
};

// Each run's judgement, in the order of truth. An event with time_ns
// belongs to each run whose window holds it and whose process or exec'ing
// thread it names (pid, tid or old_tid); one without, to the last run so
// named that had started when the runner read it. A lost event spoils the
// runs whose windows hold it; without time_ns, those that ended after the
// observer's previous event with a time and had started when it was read.
std::vector<observed_run> judge_observer(std::span<const run_truth> truth,
                                         std::span<const observed_event> seen,
                                         observer_source source);

} // namespace runner
