// The two ways a machine boots, behind one interface: under
// qemu-system-ARCH (qemu.h), or as the kernel itself, a process of this
// host, as User-mode Linux boots (uml.h). Each machine's row names its
// booter; the rest of the tool asks the booter how to start, stop and name
// a boot, and what it needs, never which kind of row it is.
#pragma once

#include "boot_settings.h"
#include "machines.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kernel {

struct boot_outcome;
struct boot_plan;

// A guest as its booter started it: the console its kernel writes to, and
// its end. Dropped, whatever runs is killed and reaped.
class started_guest {
public:
  started_guest() = default;
  started_guest(const started_guest &) = delete;
  started_guest &operator=(const started_guest &) = delete;
  started_guest(started_guest &&) = delete;
  started_guest &operator=(started_guest &&) = delete;
  virtual ~started_guest() = default;

  // The read end of the console's pipe; -1 once the guest has ended.
  [[nodiscard]] virtual int console() const = 0;
  // Kills and reaps whatever still runs, and closes the console. A guest
  // whose console has closed is powering off: it may end by itself first.
  virtual void end(bool console_closed) = 0;
  // Once ended: why the way the guest ended does not confirm the status on
  // its runner's end marker; none where it does or says nothing of it.
  [[nodiscard]] virtual std::optional<std::string>
  disagreement(std::optional<int> reported) const = 0;
  // Once ended: how, as a sentence; empty where the booter cannot tell.
  [[nodiscard]] virtual std::string ending() const = 0;
};

// One kernel, checked before any boot for what its booter needs: it starts
// the kernel's guest and names the boot in the report.
class kernel_boot {
public:
  kernel_boot() = default;
  kernel_boot(const kernel_boot &) = delete;
  kernel_boot &operator=(const kernel_boot &) = delete;
  kernel_boot(kernel_boot &&) = delete;
  kernel_boot &operator=(kernel_boot &&) = delete;
  virtual ~kernel_boot() = default;

  // Starts the plan's guest from kernel, the path of the image to boot (an
  // x86 kernel's unpacked vmlinux, where it was unpacked); none after
  // saying why in failure, which stays empty where the failure was named
  // already.
  [[nodiscard]] virtual std::unique_ptr<started_guest>
  start(const boot_plan &plan, const std::string &kernel,
        std::string &failure) const = 0;
  // The boot as the report's timing line names it:
  // "qemu-system-x86_64 (tcg)", "linux.uml (User-mode Linux, initrd)".
  [[nodiscard]] virtual std::string name(const boot_plan &plan,
                                         const boot_outcome &outcome) const = 0;
};

// A kernel ready to boot, or why it cannot boot here: a sentence, and
// whether the image itself is at fault (no kernel that runs, for --bisect).
struct boot_prepared {
  std::unique_ptr<const kernel_boot> boot;
  std::string refused;
  bool of_image = false;
};

// One way of booting, shared by the rows that boot that way.
class booter {
public:
  booter() = default;
  booter(const booter &) = delete;
  booter &operator=(const booter &) = delete;
  booter(booter &&) = delete;
  booter &operator=(booter &&) = delete;
  virtual ~booter() = default;

  // What a kernel of target needs to boot this way with the settings
  // chosen, checked before any boot. recognised: the image's own bytes name
  // target's machine; else --arch alone named it.
  [[nodiscard]] virtual boot_prepared prepare(const std::string &kernel,
                                              const machine &target,
                                              const boot_settings &chosen,
                                              bool recognised) const = 0;
  // Whether an emulator translates the guest's code as it runs.
  [[nodiscard]] virtual bool emulates(const boot_settings &chosen) const = 0;
  // What the timing line's times count from, and what ended:
  // "qemu, whose guest".
  [[nodiscard]] virtual std::string_view timed_from() const = 0;
  // A line for the report's header about the guests this way boots, with
  // the note of a one-CPU machine; empty where there is none.
  [[nodiscard]] virtual std::string_view guest_note() const = 0;
  // Why a LAVA lab cannot boot kernel this way; none where it can.
  [[nodiscard]] virtual std::optional<std::string>
  lab_refusal(const std::string &kernel) const = 0;
  // What an interrupt has stopped: "qemu is stopped".
  [[nodiscard]] virtual std::string_view stopped() const = 0;
  // A guest that stopped without a report, as a sentence.
  [[nodiscard]] virtual std::string
  stopped_without_report(const boot_outcome &outcome) const = 0;
};

// The booter of a machine's way of booting.
const booter &booter_of(const machine &target);

} // namespace kernel
