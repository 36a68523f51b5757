// What the report says of one observer in one pair: the counts of each
// class, the first run of each, what could not be read, and the losses.
#pragma once

#include "events/observer_judgement.h"
#include "events/observer_lines.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace runner {

// One run of a class, as the report shows it.
struct observed_run_shown {
  long number = 0;
  pid_t pid = 0;
  std::optional<pid_t> exec_tid;
  std::vector<std::string> lines; // the observer's, raw where it gave them
};

struct observer_point {
  std::string name;
  // Not empty: the point is a SKIP, for this reason.
  std::string skip_reason;
  observer_source source = observer_source::tracepoint;
  std::array<long, observer_classes.size()> counts{};
  std::array<std::optional<observed_run_shown>, observer_classes.size()> first;
  std::size_t unreadable_count = 0;
  std::vector<std::string> unreadable; // "PROBLEM: LINE", the first few
  std::size_t loss_count = 0;
  std::vector<std::string> losses; // the first loss reports, the reader's own
  std::size_t bytes_left_out = 0;
  std::optional<pid_t> marker; // the probe's PID after the last run
};

// Not a skip, and a class other than ok and lost in some run.
bool observer_failed(const observer_point &point);

// The counts and first runs of the judgement of events against truth.
void count_runs(observer_point &point, std::span<const run_truth> truth,
                std::span<const observed_event> events);

// One event as the report shows it: its raw line, or, without one, what
// the runner read.
std::string shown_event(const observed_event &event);

} // namespace runner
