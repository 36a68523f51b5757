// Boots guests, one or several at once, each its machine's way (booter.h),
// and reads each one's console to its end.
#pragma once

#include "boot/booter.h"
#include "file_descriptor.h"
#include "image/unpack.h"
#include "machines.h"
#include "report/kernel_report.h"
#include "report/outcome.h"
#include "result.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kernel {

// One kernel to boot: its report's plan, and what its boot takes.
struct boot_plan : report_plan {
  // The image as it was checked; qemu opens it by its /proc/self/fd path.
  base::file_descriptor image_file;
  const base::file_descriptor *initramfs = nullptr;
  // Under TCG an x86 bzImage's payload, unpacked first where it can be.
  std::optional<payload_facts> payload;
  // What the machine's booter found the kernel needs, and starts it with.
  std::unique_ptr<const kernel_boot> boot;
};

// A comment for the report's header where the machine has one CPU (the
// race is then the scheduler's alone); empty elsewhere.
std::string header_note(const machine &target);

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

} // namespace kernel
