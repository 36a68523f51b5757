// The machines the tool boots, one row each: the architecture as --arch
// names it, how it boots, what its qemu and its guest need; and the
// command lines built from a row.
#pragma once

#include "boot_settings.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kernel {

// How an image names its machine; each kind is one row's.
enum class image_kind {
  bzimage,    // an x86 bzImage with the 64-bit entry
  bzimage_32, // an x86 bzImage without it
  arm64,      // an arm64 Image
  zimage,     // a 32-bit ARM zImage
  ppc64le,    // a little-endian 64-bit POWER ELF vmlinux
  s390x,      // an IBM Z image
  mips64el,   // a little-endian 64-bit MIPS ELF vmlinux
  riscv64,    // a RISC-V Image
  uml,        // a User-mode Linux kernel: an x86-64 program (boot/uml.h)
};

// How a machine boots: boot/ gives each way its booter (booter_of).
enum class boot_way { qemu_system, user_mode_linux };

// One architecture the tool can boot: a row of a table.
struct machine {
  std::string_view arch; // as --arch names it
  boot_way boots = boot_way::qemu_system;
  std::string_view qemu;    // qemu-system-ARCH
  std::string_view package; // the Debian package of qemu
  std::span<const std::string_view> machine_options; // the machine and its CPU
  std::string_view console;                 // the guest's serial console
  std::string_view append;                  // always on its command line
  std::string_view runner;                  // the guest runner, beside the tool
  std::span<const std::string_view> builds; // the builds in its initramfs
  image_kind kind = image_kind::bzimage;
  std::string_view image_name; // for messages
  // qemu's -smp: two, as the race needs, where the machine boots with two.
  unsigned cpus = 2;
  // Where an x86 bzImage's payload can be unpacked for a PVH boot.
  [[nodiscard]] bool is_bzimage() const {
    return kind == image_kind::bzimage || kind == image_kind::bzimage_32;
  }
};

std::span<const machine> machines();
const machine *machine_named(std::string_view arch);

// The machine, its CPU, memory and processors, as qemu's words: what a
// lab's qemu gets too (not the accelerator, nor how the console is seen).
std::vector<std::string> guest_machine_options(const machine &target);

// Who boots with a command line: this tool under emulation (TCG), this
// tool running the guest's code natively (KVM, User-mode Linux), or a lab
// from a LAVA job.
enum class command_line_for { this_tool_emulating, this_tool, lab };
// The guest kernel's command line for one machine.
std::string kernel_command_line(const machine &target,
                                const boot_settings &chosen,
                                command_line_for who);

} // namespace kernel
