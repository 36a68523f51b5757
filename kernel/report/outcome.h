// What a guest did: how its boot ended, what its console showed, and the
// kernel's verdict that follows.
#pragma once

#include "report/console.h"

#include <optional>
#include <string>
#include <vector>

namespace kernel {

enum class ending {
  reported,              // the guest's runner ended its report
  timed_out,             // no report within the timeout
  stopped_in_report,     // the guest stopped before its report ended
  stopped_before_report, // the guest stopped without a report
  not_started,           // the guest could not be started
  // A User-mode Linux kernel whose end does not confirm its report.
  kernel_disagreed,
  report_too_long, // the report passed the bound of its stream
  // Once the report had begun: the kernel printed a panic; the guest was
  // silent past the bound (silence_bound); its report broke its form.
  panicked,
  wedged,
  malformed,
  // The tool's --timeout ended a guest whose report had already passed on
  // a not ok point: the kernel is bad, whatever the points not reached.
  timed_out_not_ok,
};

struct boot_outcome {
  ending how = ending::not_started;
  std::optional<int> status; // on the report's end marker, a whole number
  std::string status_text;
  bool unpacked = false; // booted from the unpacked vmlinux
  double begun = 0;      // seconds after the guest's start: the report began
  double total = 0;      // and the guest ended
  std::vector<std::string> last_lines; // the last complete console lines
  std::optional<std::string> line_begun;
  std::string start_failure; // not_started: why
  // A User-mode Linux kernel's end, as a sentence; why it disagreed.
  std::string kernel_ending;
  // The boot as its booter names it in the timing line:
  // "qemu-system-x86_64 (tcg)"; and what the line's times count from,
  // "qemu, whose guest".
  std::string booted_as;
  std::string timed_from;
  // stopped_before_report: that, as a sentence of its booter's.
  std::string stopped_text;
  // After the report began: how far it came, the kernel's faults, the
  // console's last lines, and why it is malformed where it is.
  tap_progress progress;
  fault_record faults;
  std::vector<std::string> report_lines;
  std::string malformed;
  bool report_begun = false;
  // Seconds from the running point's start to the last sign of life, and
  // from that to the guest's end.
  double into_point = 0;
  double silent = 0;
  // The tool's --timeout, and whether the user gave it.
  long timeout_seconds = 0;
  bool timeout_given = false;

  // The kernel's verdict (0 or 1), where there is one: the guest runner's
  // status, not ok where the kernel oopsed after the report began or the
  // guest died, wedged or broke its report then.
  [[nodiscard]] std::optional<int> verdict() const;
};

// The guest died, wedged, or broke its report, after the report began.
bool ended_in_report(ending how);

} // namespace kernel
