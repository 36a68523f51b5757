/*
 * Boots the kernels of a call through boot_all and turns what comes back into the tool's exit
 * status. For one kernel, check_one has boot_one map the outcome to a status and messages, then
 * lets the event log adjust that status. For several, check_several hands each ending to a
 * combined_report, which also answers boot_all's question whether to start more. On both paths a
 * failure of boot_all is thrown as tool_fault, and a nonzero result is the signal that interrupted
 * the call.
 */
#include "check.h"

#include "boot/booter.h"
#include "exit_status.h"
#include "report/combined_report.h"
#include "report/kernel_report.h"
#include "report/outcome.h"
#include "terminal_text.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kernel {

namespace {

int boot_one(boot_plan plan) {
  tap_progress progress;
  plan.streams.progress = &progress;
  std::optional<boot_outcome> outcome;
  base::result<int> stopped =
      boot_all(std::span(&plan, 1), 1,
               [&outcome](std::size_t, const boot_outcome &ending_seen) {
                 outcome = ending_seen;
               });
  // These two tests come first because the code below dereferences outcome, which only the
  // callback fills.
  if (!stopped) {
    throw tool_fault(stopped.failure());
  }
  if (*stopped != 0) {
    close_interrupted(progress, plan, *stopped);
    std::fprintf(stderr, "exec-tid-check-kernel: interrupted by %s; %s\n",
                 signal_text(*stopped).data(),
                 booter_of(*plan.target).stopped().data());
    // The shell's convention for a death by signal: SIGINT, number 2, gives 130.
    return 128 + *stopped;
  }
  if (outcome->how == ending::reported) {
    std::printf("# %s\n", timing_text(*outcome).c_str());
  }
  // This precedes the verdict test, so a plan with too many points ends without a verdict whatever
  // status the guest reported.
  if (plans_too_many(progress, plan)) {
    std::fprintf(stderr, "exec-tid-check-kernel: %s\n",
                 too_many_text(progress, plan).c_str());
    return status_no_verdict;
  }
  if (ended_in_report(outcome->how)) {
    close_broken(*outcome, plan);
    return status_not_ok;
  }
  if (const std::optional<int> verdict = outcome->verdict()) {
    // The disagreement is only noted as a TAP comment; the verdict still decides the status.
    if (outcome->how == ending::kernel_disagreed) {
      std::printf("# %s\n", outcome->kernel_ending.c_str());
    }
    return *verdict;
  }
  std::fprintf(stderr, "exec-tid-check-kernel: %s\n",
               failure_text(plan, *outcome).c_str());
  // Console lines are printed only for a guest that started and did not finish its report.
  if (outcome->how == ending::reported || outcome->how == ending::not_started) {
    return status_no_verdict;
  }
  std::fprintf(stderr, "exec-tid-check-kernel: the last %zu console lines:\n",
               outcome->last_lines.size());
  for (const std::string &line : outcome->last_lines) {
    std::fprintf(stderr, "  %s\n", base::shown_text(line).c_str());
  }
  if (outcome->line_begun) {
    std::fprintf(stderr, "  %s\n",
                 base::shown_text(*outcome->line_begun).c_str());
  }
  return status_no_verdict;
}

} // namespace

int check_one(boot_plan plan) {
  // Copied before the plan is moved away, so the log can still be asked once the boot is over;
  // null when no events were requested.
  const std::shared_ptr<guest_events> events = plan.streams.events;
  const int status = boot_one(std::move(plan));
  if (events && !events->whole()) {
    const std::string text = events->incomplete_text();
    std::printf("# %s\n", text.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "exec-tid-check-kernel: %s\n", text.c_str());
  }
  return events_judged(status, events.get());
}

int check_several(std::vector<boot_plan> plans, std::size_t jobs, bool bisect,
                  bool fail_fast) {
  std::vector<report_plan *> reported;
  reported.reserve(plans.size());
  // The report keeps pointers into plans, so the vector must not grow or shrink from here on.
  for (boot_plan &plan : plans) {
    reported.push_back(&plan);
  }
  combined_report report(std::move(reported), bisect, fail_fast);
  report.open_streams();
  std::printf("TAP version 13\n");
  std::fflush(stdout);
  base::result<int> stopped = boot_all(
      plans, jobs,
      [&report](std::size_t index, const boot_outcome &outcome) {
        report.ended(index, outcome);
      },
      [&report] { return report.start_more(); });
  if (!stopped) {
    throw tool_fault(stopped.failure());
  }
  if (*stopped != 0) {
    return report.interrupted(*stopped);
  }
  return report.finish();
}

} // namespace kernel
