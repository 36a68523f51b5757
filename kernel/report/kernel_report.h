// One kernel's report: what it is named and bounded by, the lines the tool
// adds to its guest's own, and what is said of a guest that gave no
// verdict.
#pragma once

#include "boot_settings.h"
#include "machines.h"
#include "report/console.h"
#include "report/outcome.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kernel {

// One kernel as its report names it, and where its console's report goes.
struct report_plan {
  std::string image; // as named on the command line
  const machine *target = nullptr;
  boot_settings chosen;
  // The most test points its guest's report can have: one for each build
  // in each context. A plan of more is a broken guest's.
  std::size_t most_points = 0;
  // The comment for the report's header that the way it boots gives
  // (boot.h's header_note); empty for none.
  std::string header_note;
  console_streams streams;
};

// How a boot that gave no verdict ended, as one sentence.
std::string failure_text(const report_plan &plan, const boot_outcome &outcome);
// "qemu-system-x86_64 (tcg): the guest's runner started ... s after qemu,
// whose guest ended at ... s".
std::string timing_text(const boot_outcome &outcome);
// "SIGINT", "SIGTERM" or "SIGHUP".
std::string_view signal_text(int number);

// The status once a guest's event log is judged (none: no log asked
// for): a log that lacks lines leaves a kernel that was ok without a
// verdict; a not ok kernel stays not ok.
int events_judged(int status, const guest_events *events);

// A plan of more points than the guest can have: its report is broken.
bool plans_too_many(const tap_progress &progress, const report_plan &plan);
std::string too_many_text(const tap_progress &progress,
                          const report_plan &plan);

// An interrupted report ends with the points it lacks, each marked, its
// plan if none had passed, and Bail out!: a harness reads it as whole. No
// more points are added than the guest can have.
void close_interrupted(const tap_progress &progress, const report_plan &plan,
                       int signal);

// A report whose guest died or wedged in it ends with the points it lacks,
// each not ok, and its plan if none had passed; where every point had
// passed, Bail out! says what happened.
void close_broken(const boot_outcome &outcome, const report_plan &plan);

} // namespace kernel
