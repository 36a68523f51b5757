// A guest whose report had begun, and that then died or wedged: the check
// broke its kernel. How long its silence may last, what is said of it, and
// the points its report lacks.
#pragma once

#include "boot_settings.h"
#include "report/outcome.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kernel {

// The guest runner's run timeout where the kernel's command line sets none
// (exec_tid_check.timeout=N).
constexpr long guest_run_timeout_seconds = 30;
// A guest whose report has begun is wedged once its runner has been silent
// this many times its run timeout: the runner judges each run by that
// timeout and speaks about once a second, so a silence this long is no
// slow guest under a loaded emulator.
constexpr long silence_factor = 4;

// The silence that makes a reporting guest wedged, for these settings.
std::chrono::seconds silence_bound(const boot_settings &chosen);

// What happened, as of a point ("this point", "point 3"); an empty point
// is after the last one.
std::string end_text(const boot_outcome &outcome, std::string_view point);

// A point that the tool adds to a guest's report, always not ok; its YAML
// lines, each ending "\n", empty for none.
struct closing_point {
  std::string description;
  std::string yaml;
};

// The points that the report lacks: the one that ran, with the kernel's
// fault lines and the console's last lines since the report began, then
// each one not reached, at most most_points in all. None where every
// planned point had passed on.
std::vector<closing_point> closing_points(const boot_outcome &outcome,
                                          const std::string &name,
                                          std::size_t most_points);

} // namespace kernel
