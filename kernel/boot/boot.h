// Boots guests, one or several at once, each its machine's way (booter.h),
// and reads each one's console to its end.
#pragma once

#include "boot/booter.h"
#include "kernel_tool.h"
#include "report/console.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kernel {

// One kernel to boot, and where its console's report goes.
struct boot_plan {
  std::string image; // as named on the command line
  // The image as it was checked; qemu opens it by its /proc/self/fd path.
  base::file_descriptor image_file;
  const machine *target = nullptr;
  const base::file_descriptor *initramfs = nullptr;
  boot_settings chosen;
  // Under TCG an x86 bzImage's payload, unpacked first where it can be.
  std::optional<payload_facts> payload;
  // What the machine's booter found the kernel needs, and starts it with.
  std::unique_ptr<const kernel_boot> boot;
  // The most test points its guest's report can have: one for each build
  // in each context. A plan of more is a broken guest's.
  std::size_t most_points = 0;
  console_streams streams;
};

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
  // "qemu-system-x86_64 (tcg)".
  std::string booted_as;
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

// A failure of the tool itself, not of a guest: said by main, and the
// tool ends without a verdict.
struct tool_fault : std::runtime_error {
  explicit tool_fault(const base::error &failure)
      : std::runtime_error(failure.describe()) {}
};

// How a boot that gave no verdict ended, as one sentence.
std::string failure_text(const boot_plan &plan, const boot_outcome &outcome);
// "qemu-system-x86_64 (tcg): the guest's runner started ... s after qemu,
// whose guest ended at ... s".
std::string timing_text(const boot_plan &plan, const boot_outcome &outcome);
// A comment for the report's header where the machine has one CPU (the
// race is then the scheduler's alone); empty elsewhere.
std::string header_note(const machine &target);
// "SIGINT", "SIGTERM" or "SIGHUP".
std::string_view signal_text(int number);

using boot_ended =
    std::function<void(std::size_t index, const boot_outcome &outcome)>;

// Boots the plans, at most jobs at once, starting them in their order, and
// calls ended as each one ends; where start_more is given and says no, no
// more start, and those running go on to their ends. Every guest is killed
// and reaped before it returns. The value is the signal that stopped it
// early, or 0.
base::result<int> boot_all(std::span<boot_plan> plans, std::size_t jobs,
                           const boot_ended &ended,
                           const std::function<bool()> &start_more = {});

// One kernel: its guest's report passes on as it comes; the tool's exit
// status.
int check_one(boot_plan plan);
// Several kernels in one report (several.cpp). Under bisect a kernel
// without a verdict beside others that are ok is no verdict for the call.
int check_several(std::vector<boot_plan> plans, std::size_t jobs, bool bisect);

} // namespace kernel
