// The machines the tool boots, one row each, and the command lines built
// from a row.
#include "machines.h"

#include "guest_protocol.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace kernel {
namespace {

using namespace std::string_view_literals;

constexpr std::array pc_options{"-M"sv, "pc"sv};
// pauth-impdef: pointer authentication stays on, with qemu's own cheap
// algorithm; the architected one makes a TCG boot three times slower.
constexpr std::array virt_options{"-M"sv, "virt"sv, "-cpu"sv,
                                  "max,pauth-impdef=on"sv};
constexpr std::array armhf_options{"-M"sv, "virt"sv, "-cpu"sv, "cortex-a15"sv};
// x-vof: qemu's own small firmware, instead of SLOF's many seconds; the
// caps are the speculation fixes TCG has not, which it would warn about.
constexpr std::array ppc64le_options{
    "-M"sv, "pseries,x-vof=on,cap-cfpc=broken,cap-sbbc=broken,cap-ibs=broken,"
            "cap-ccf-assist=off"sv};
constexpr std::array s390x_options{"-M"sv, "s390-ccw-virtio"sv};
// qemu's default CPU there (20Kc) runs Debian's kernel without a word.
constexpr std::array mips64el_options{"-M"sv, "malta"sv, "-cpu"sv, "5KEc"sv};
// OpenSBI, which qemu-system-data ships for the virt machine, starts the
// kernel in supervisor mode.
constexpr std::array riscv64_options{"-M"sv, "virt"sv, "-bios"sv, "default"sv};
constexpr std::array x86_64_builds{
    "exec-tid-check"sv, "exec-tid-check-static"sv, "exec-tid-check-musl"sv,
    "exec-tid-check-x86-32"sv, "exec-tid-check-x32"sv};
constexpr std::array aarch64_builds{"exec-tid-check-aarch64"sv};
constexpr std::array armhf_builds{"exec-tid-check-armhf"sv};
constexpr std::array i386_builds{"exec-tid-check-x86-32"sv};
constexpr std::array ppc64le_builds{"exec-tid-check-ppc64le"sv};
constexpr std::array s390x_builds{"exec-tid-check-s390x"sv};
constexpr std::array mips64el_builds{"exec-tid-check-mips64el"sv};
constexpr std::array riscv64_builds{"exec-tid-check-riscv64"sv};
// A UML kernel runs x86-64 programs only: it has no IA32 or x32 support.
constexpr std::array uml_builds{"exec-tid-check"sv, "exec-tid-check-static"sv,
                                "exec-tid-check-musl"sv};

// An x86 guest on a busy host calibrates its TSC against PIT ticks that
// come late, and then panics in the IO-APIC timer check ("timer doesn't
// work"), or its clocksource watchdog marks the TSC unstable a second
// into the boot. That patches the scheduler clock's static key on a
// running CPU, and qemu's multi-threaded TCG now and then runs the old
// code and takes the int3 as an oops. The TSC unstable from the start and
// no timer check leave neither; under KVM the guest's clock is kvm-clock.
constexpr std::string_view x86_words = "no_timer_check tsc=unstable";
// x32 programs run only where the kernel lets them; Debian's kernels
// have the support built in but off until syscall.x32=y.
constexpr std::string_view x86_64_words =
    "syscall.x32=y no_timer_check tsc=unstable";
static_assert(x86_64_words.ends_with(x86_words));

constexpr std::array machine_table{
    machine{.arch = "x86_64",
            .boots = boot_way::qemu_system,
            .qemu = "qemu-system-x86_64",
            .package = "qemu-system-x86",
            .machine_options = pc_options,
            .console = "ttyS0",
            .append = x86_64_words,
            .runner = "exec-tid-check-run",
            .builds = x86_64_builds,
            .kind = image_kind::bzimage,
            .image_name = "an x86-64 bzImage"},
    machine{.arch = "aarch64",
            .boots = boot_way::qemu_system,
            .qemu = "qemu-system-aarch64",
            .package = "qemu-system-arm",
            .machine_options = virt_options,
            .console = "ttyAMA0",
            .append = "",
            .runner = "exec-tid-check-run-aarch64",
            .builds = aarch64_builds,
            .kind = image_kind::arm64,
            .image_name = "an arm64 Image"},
    machine{.arch = "armhf",
            .boots = boot_way::qemu_system,
            .qemu = "qemu-system-arm",
            .package = "qemu-system-arm",
            .machine_options = armhf_options,
            .console = "ttyAMA0",
            .append = "",
            .runner = "exec-tid-check-run-armhf",
            .builds = armhf_builds,
            .kind = image_kind::zimage,
            .image_name = "an ARM zImage"},
    machine{.arch = "i386",
            .boots = boot_way::qemu_system,
            .qemu = "qemu-system-i386",
            .package = "qemu-system-x86",
            .machine_options = pc_options,
            .console = "ttyS0",
            .append = x86_words,
            .runner = "exec-tid-check-run-i386",
            .builds = i386_builds,
            .kind = image_kind::bzimage_32,
            .image_name = "a 32-bit x86 bzImage"},
    machine{.arch = "ppc64le",
            .boots = boot_way::qemu_system,
            .qemu = "qemu-system-ppc64",
            .package = "qemu-system-ppc",
            .machine_options = ppc64le_options,
            .console = "hvc0",
            .append = "",
            .runner = "exec-tid-check-run-ppc64le",
            .builds = ppc64le_builds,
            .kind = image_kind::ppc64le,
            .image_name = "a ppc64le ELF vmlinux"},
    machine{.arch = "s390x",
            .boots = boot_way::qemu_system,
            .qemu = "qemu-system-s390x",
            .package = "qemu-system-misc",
            .machine_options = s390x_options,
            .console = "ttysclp0",
            .append = "",
            .runner = "exec-tid-check-run-s390x",
            .builds = s390x_builds,
            .kind = image_kind::s390x,
            .image_name = "an s390x image"},
    // With two CPUs qemu 7.2's Malta hangs before the kernel's first line.
    machine{.arch = "mips64el",
            .boots = boot_way::qemu_system,
            .qemu = "qemu-system-mips64el",
            .package = "qemu-system-mips",
            .machine_options = mips64el_options,
            .console = "ttyS0",
            .append = "",
            .runner = "exec-tid-check-run-mips64el",
            .builds = mips64el_builds,
            .kind = image_kind::mips64el,
            .image_name = "a mips64el ELF vmlinux",
            .cpus = 1},
    // With two CPUs qemu 7.2 now and then never starts Debian 13's kernel
    // on a busy host: OpenSBI's banner, then no line at all, the boot hart
    // taking page faults in the kernel's exception entry for ever and the
    // other parked (3 of 337 loaded boots; with one CPU 0 of 540).
    machine{.arch = "riscv64",
            .boots = boot_way::qemu_system,
            .qemu = "qemu-system-riscv64",
            .package = "qemu-system-misc",
            .machine_options = riscv64_options,
            .console = "ttyS0",
            .append = "",
            .runner = "exec-tid-check-run-riscv64",
            .builds = riscv64_builds,
            .kind = image_kind::riscv64,
            .image_name = "a RISC-V Image",
            .cpus = 1},
    // The kernel itself is run (boot/uml.cpp), with one CPU: it is built
    // with CONFIG_NR_CPUS=1. Without printk.time kernel lines would pass
    // as the report's; the two initcalls benchmark RAID algorithms for
    // half a second, for md devices that the guest has none of.
    machine{.arch = "um",
            .boots = boot_way::user_mode_linux,
            .qemu = "",
            .package = "user-mode-linux",
            .machine_options = {},
            .console = "tty0",
            .append =
                "printk.time=1 "
                "initcall_blacklist=raid6_select_algo,calibrate_xor_blocks",
            .runner = "exec-tid-check-run",
            .builds = uml_builds,
            .kind = image_kind::uml,
            .image_name = "a User-mode Linux kernel",
            .cpus = 1},
};

// Memory for the guest; a reboot (a panic) ends qemu. A lab's qemu gets
// these too, after the row's CPUs.
constexpr std::array guest_options{"-m"sv, "512M"sv, "-no-reboot"sv};

} // namespace

std::span<const machine> machines() { return machine_table; }

const machine *machine_named(std::string_view arch) {
  for (const machine &row : machine_table) {
    if (row.arch == arch) {
      return &row;
    }
  }
  return nullptr;
}

std::vector<std::string> guest_machine_options(const machine &target) {
  std::vector<std::string> words(target.machine_options.begin(),
                                 target.machine_options.end());
  words.insert(words.end(), {"-smp", std::to_string(target.cpus)});
  words.insert(words.end(), guest_options.begin(), guest_options.end());
  return words;
}

std::string kernel_command_line(const machine &target,
                                const boot_settings &chosen,
                                command_line_for who) {
  std::string line = "console=";
  line += target.console;
  line += " quiet panic=-1";
  // A word for the guest's runner: its prefix and the value.
  const auto add = [&line](std::string_view word, std::string_view value) {
    line += ' ';
    line += word;
    line += value;
  };
  add(protocol::runs_word, std::to_string(chosen.runs));
  // Every setting for the guest's runner goes here, after the runs: a LAVA
  // job takes this same line.
  if (!chosen.contexts.empty()) {
    add(protocol::context_word, chosen.contexts);
  }
  if (!chosen.scenarios.empty()) {
    add(protocol::scenario_word, chosen.scenarios);
  }
  if (!chosen.filter.empty()) {
    add(protocol::filter_word, chosen.filter);
  }
  if (chosen.fail_fast) {
    add(protocol::fail_fast_word, "1");
  }
  if (chosen.events) {
    add(protocol::events_word, "1");
    // The log's megabytes on a serial console: a PREEMPT_RT kernel's
    // threaded 8250 handler leaves most of its interrupts unhandled, the
    // kernel takes the line for a stuck one ("irq 4: nobody cared") and
    // disables it, and the console, then the guest, stalls (Debian 12's
    // rt-amd64, 3 boots of 3 at 1140 of its 10000 lines). Without that
    // check it sends every line.
    line += " noirqdebug";
  }
  // Under TCG every exec at a new random address has its code translated
  // anew: fixed addresses make a run two to three times cheaper there. A
  // lab boots the kernel as it is set, under KVM or on a board.
  if (who == command_line_for::this_tool_emulating) {
    line += " norandmaps";
  }
  for (const std::string_view words :
       {target.append, std::string_view(chosen.append)}) {
    if (!words.empty()) {
      line += ' ';
      line += words;
    }
  }
  return line;
}

} // namespace kernel
