// One kernel's report: the lines the tool adds to its guest's, and what it
// says of a guest that gave no verdict.
#include "report/kernel_report.h"

#include "exit_status.h"
#include "numbers.h"
#include "report/verdict.h"
#include "terminal_text.h"

#include <csignal>
#include <cstdio>
#include <vector>

namespace kernel {
namespace {

// Seconds to a tenth, as "12.3".
std::string tenths(double seconds) { return base::fixed_decimals(seconds, 1); }

} // namespace

// Only an ok status is lowered, so a status that already tells of a failure keeps its own meaning.
// Null events, a run without a log, leaves the status alone.
int events_judged(int status, const guest_events *events) {
  if (events != nullptr && !events->whole() && status == status_ok) {
    return status_no_verdict;
  }
  return status;
}

// Any number but SIGINT and SIGTERM reads as SIGHUP, so a further signal needs its own case. Each
// result is a whole literal, which lets close_interrupted hand its data() to printf as a
// terminated string.
std::string_view signal_text(int number) {
  switch (number) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  default:
    return "SIGHUP";
  }
}

// Every ending but not_started returns inside the switch; that one breaks out to the start failure
// at the bottom.
std::string failure_text(const report_plan &plan, const boot_outcome &outcome) {
  switch (outcome.how) {
  case ending::reported:
    return "the guest's runner gave no verdict (status " +
           base::shown_text(outcome.status_text) +
           (outcome.status ? ")" : ", not a whole number)");
  case ending::report_too_long:
    return "the guest's report passed " +
           std::to_string(plan.streams.report_limit) +
           " bytes, the most kept while it waits its turn";
  case ending::timed_out:
    // A begun report means the guest came up, so the text gives how long its runner had been
    // silent; otherwise nothing came within the timeout.
    if (outcome.report_begun) {
      return "the guest's report had not ended when the tool's --timeout "
             "of " +
             std::to_string(plan.chosen.timeout_seconds) +
             " s ended it, and its runner had answered " +
             tenths(outcome.silent) +
             " s before: slow, not wedged (a guest silent for " +
             std::to_string(silence_bound(plan.chosen).count()) + " s is)";
    }
    return "no report from the guest within " +
           std::to_string(plan.chosen.timeout_seconds) + " s" +
           (plan.chosen.timeout_given ? "" : " (the default --timeout)");
  case ending::panicked:
  case ending::wedged:
  case ending::malformed:
  case ending::stopped_in_report:
  case ending::timed_out_not_ok:
    return end_text(outcome, "this point");
  case ending::stopped_before_report:
    return outcome.stopped_text;
  case ending::kernel_disagreed:
    return outcome.kernel_ending;
  case ending::not_started:
    break;
  }
  return outcome.start_failure;
}

std::string timing_text(const boot_outcome &outcome) {
  return outcome.booted_as + ": the guest's runner started " +
         base::fixed_decimals(outcome.begun, 2) + " s after " +
         outcome.timed_from + " ended at " +
         base::fixed_decimals(outcome.total, 2) + " s";
}

// A plan equal to most_points still passes. Without a plan the answer is false, so a true one also
// guarantees the value that too_many_text dereferences.
bool plans_too_many(const tap_progress &progress, const report_plan &plan) {
  return progress.planned && *progress.planned > plan.most_points;
}

std::string too_many_text(const tap_progress &progress,
                          const report_plan &plan) {
  return "the guest's report plans " + std::to_string(*progress.planned) +
         " points, more than the " + std::to_string(plan.most_points) +
         " its builds in their contexts make: a broken guest";
}

void close_interrupted(const tap_progress &progress, const report_plan &plan,
                       int signal) {
  // Ends the half-written line first, or the next TAP line would be glued to it.
  if (progress.mid_line) {
    std::printf("\n");
  }
  if (!progress.version_seen) {
    std::printf("TAP version 13\n");
  }
  // The plan is the guest's own number: checked here, it cannot make the loop below print points
  // without bound.
  if (plans_too_many(progress, plan)) {
    std::printf("# %s\n", too_many_text(progress, plan).c_str());
  } else {
    std::size_t last = progress.last_point;
    // With 1..5 planned and point 3 passed on, points 4 and 5 are written. Without a plan, one
    // point is added after the last: 3 gives point 4, then the plan 1..4.
    const std::size_t planned = progress.planned.value_or(last + 1);
    while (last < planned) {
      ++last;
      std::printf("not ok %zu %s # interrupted\n", last, plan.image.c_str());
    }
    if (!progress.planned) {
      std::printf("1..%zu\n", last);
    }
  }
  std::printf("Bail out! interrupted by %s\n", signal_text(signal).data());
  std::fflush(stdout);
}

void close_broken(const boot_outcome &outcome, const report_plan &plan) {
  const tap_progress &progress = outcome.progress;
  if (progress.mid_line) {
    std::printf("\n");
  }
  if (!progress.version_seen) {
    std::printf("TAP version 13\n");
  }
  const std::vector<closing_point> points =
      closing_points(outcome, plan.image, plan.most_points);
  std::size_t number = progress.last_point;
  // Numbers go on from the last point passed on: after 3, two closing points become 4 and 5, and a
  // missing plan is then written as 1..5.
  for (const closing_point &point : points) {
    std::printf("not ok %zu %s\n%s", ++number, point.description.c_str(),
                point.yaml.c_str());
  }
  if (!progress.planned) {
    std::printf("1..%zu\n", number);
  }
  // Worked out from last_point, not number, so it names the first point added above.
  const std::string what =
      points.empty()
          ? end_text(outcome, {})
          : end_text(outcome,
                     "point " + std::to_string(progress.last_point + 1));
  // With no point to carry the failure, the bail-out line must tell of it in the report.
  if (points.empty()) {
    std::printf("Bail out! %s\n", what.c_str());
  }
  // Flushed before the message on standard error, so the report's lines come first where both
  // streams share a terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "exec-tid-check-kernel: %s\n", what.c_str());
}

} // namespace kernel
