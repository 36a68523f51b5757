// exec-tid-check-kernel: boots a kernel image under qemu-system (or runs a
// User-mode Linux kernel itself) with a small initramfs whose init is
// exec-tid-check-run, and passes on the guest's report and verdict.
#pragma once

#include "child_process.h"
#include "clock.h"
#include "file_descriptor.h"
#include "image/image_reader.h"
#include "io.h"
#include "paths.h"
#include "result.h"
#include "spawn.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kernel {

constexpr int status_ok = 0;
constexpr int status_not_ok = 1;
constexpr int status_bad_input = 2;
constexpr int status_no_verdict = 3;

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

class booter; // how a machine boots (boot/booter.h)

// One architecture the tool can boot: a row of a table.
struct machine {
  std::string_view arch; // as --arch names it
  // How it boots: qemu_system or user_mode_linux (boot/).
  const booter &(*boots)();
  std::string_view qemu;    // qemu-system-ARCH
  std::string_view package; // the Debian package of qemu
  std::span<const std::string_view> machine_options; // the machine and its CPU
  std::string_view console;                 // the guest's serial console
  std::string_view append;                  // always on its command line
  std::string_view runner;                  // the guest runner, beside the tool
  std::span<const std::string_view> builds; // the builds in its initramfs
  image_kind kind;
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

// The machine whose image a file is, or why there is none.
struct image_match {
  const machine *found = nullptr;
  std::string reason;      // when none is found
  bool compressed = false; // the image is gzip-compressed
  // The reason holds whatever --arch names: no machine boots it.
  bool never_boots = false;
};
// From the image's start, through gzip where it is compressed.
image_match machine_of_image(const image_reader &image);
// From the start of an image, as far as it goes (header_size bytes at the
// most are looked at); compressed: those are the bytes gzip gave.
image_match machine_of_header(std::span<const std::byte> head, bool compressed);
// How much of an image's start machine_of_header looks at.
constexpr std::size_t header_size = image_reader::head_size;
// What an x86-64 ELF file is: a User-mode Linux kernel, a vmlinux that
// qemu boots through its PVH entry, or neither; none for any other file.
std::optional<image_match> x86_64_elf_match(const image_reader &file);
// An x86-64 or a 32-bit x86 ELF kernel with a PVH entry point: qemu boots
// either through it.
bool has_pvh_entry(const image_reader &vmlinux);

struct boot_settings {
  long runs = 100;
  long timeout_seconds = 300;
  // --timeout was given. Without it the timeout bounds only the wait for
  // the report to begin: a guest that is alive and reporting then goes on
  // until its report ends, or until it falls silent (silence_bound).
  bool timeout_given = false;
  std::string accel = "tcg";
  std::string append;   // added to the kernel's command line
  std::string contexts; // the guest runner's --context; empty: plain
  // The guest runner's --scenario; empty: the program's own arrangement.
  std::string scenarios;
  // The guest runner's --filter; empty: every point.
  std::string filter;
  bool fail_fast = false; // the guest runner's --fail-fast
  bool unpacked = false;  // an x86 kernel boots from its unpacked vmlinux
  [[nodiscard]] bool emulated() const { return accel == "tcg"; }
};

// Printed by the guest's runner around its report.
constexpr std::string_view report_begins =
    "exec-tid-check-run: guest report begins";
constexpr std::string_view report_ends =
    "exec-tid-check-run: guest report ends, status ";
// Printed by the guest's runner, a line of its own, about once a second
// while a point runs: the guest is alive. It is no line of the report.
constexpr std::string_view heartbeat = "exec-tid-check-run: alive";

// The machine, its CPU, memory and processors, as qemu's words: what a
// lab's qemu gets too (not the accelerator, nor how the console is seen).
std::vector<std::string> guest_machine_options(const machine &target);

// Who boots with a command line: this tool, or a lab from a LAVA job.
enum class command_line_for { this_tool, lab };
// The guest kernel's command line for one machine.
std::string kernel_command_line(const machine &target,
                                const boot_settings &chosen,
                                command_line_for who);

// How many bytes the header of an uncompressed image says the file holds:
// a bzImage's setup sectors and protected-mode code, or the end of the last
// section of an arm64 or a RISC-V Image's PE header (its EFI stub). Where the
// file ends before a field its header promises, at least the end of that field.
// None where the header does not say (a compressed image, an arm64 or a RISC-V
// Image without a stub: its image_size counts the memory it takes, BSS
// included). Or why the header contradicts itself.
struct size_claim {
  std::optional<std::uint64_t> declared;
  std::string contradiction; // after the image's name, as a refusal says it
};
size_claim declared_size(const image_reader &image, image_kind kind);

// What an x86 bzImage's setup header says of its layout: where the
// protected-mode code starts, after the boot sector and the setup sectors,
// and the boot protocol's version. None where the file ends first.
struct bzimage_setup {
  std::uint64_t code_at = 0;
  std::uint32_t version = 0;
};
std::optional<bzimage_setup> setup_of(const image_reader &image);

// A helper the tool runs (qemu, gzip, a loader, a decompressor): it dies
// with the tool, whatever ends the tool, and is killed and reaped when
// dropped. Its output is closed before it is killed.
struct helper {
  base::child_process process;
  base::file_descriptor output; // its standard output, a pipe
  std::string name;             // the program, as its messages name it
};

// Starts words[0], looked up in $PATH, with no signal blocked, standard
// input /dev/null and standard output on a pipe. A helper that cannot be
// executed is named on standard error; the error says which call failed.
base::result<helper> start_helper(const std::vector<std::string> &words);

// Closes the helper's output, waits for its end, and says whether it
// exited with status 0. It is called once the helper's output has ended,
// after which exiting takes it milliseconds: it gets helper_exit_bound, a
// wide margin on a loaded machine, and one still running then is named on
// standard error, killed and reaped.
bool ended_well(helper &started);
inline constexpr std::chrono::seconds helper_exit_bound(60);

// The helper's standard output, read until it ends, by the deadline: an
// error where the read fails, where it holds more than most bytes (EFBIG),
// or where it has not ended by then (ETIMEDOUT); the helper runs on.
base::result<std::string> read_output(helper &started, base::deadline until,
                                      std::size_t most);

// The helper's whole standard output, read within the bound, once it has
// exited with status 0 (ended_well). One whose output has not ended by then
// is named on standard error, killed and reaped.
std::optional<std::string> whole_output(helper &started,
                                        std::chrono::seconds bound);

using base::installed_file;
using base::on_path;

// What ends a step before qemu starts, early: a signal taken as data, or
// the boot's deadline.
struct boot_watch {
  const base::file_descriptor *signals = nullptr; // none: the deadline only
  base::deadline until;
  int signal = 0; // the signal that came, once one has
  bool timed_out = false;
  // Waits until fd can be read; false once a signal came or the deadline
  // passed.
  bool wait_readable(int fd);
};

// Where a bzImage's compressed payload lies, the program that unpacks it
// and the size it says it unpacks to; none where the header names no
// payload this tool unpacks, or one that passes the end of the file.
struct payload_facts {
  off_t at = 0;
  std::size_t length = 0; // the compressed stream alone
  std::string_view program;
  std::string_view format; // the program's option naming it, or empty
  std::uint32_t unpacked_size = 0;
};
std::optional<payload_facts> payload_of(const image_reader &image);

// The vmlinux inside an x86 bzImage, its payload as payload_of found it,
// decompressed into a memory file that qemu can boot through the PVH entry
// point; none where it cannot be had (the bzImage then boots as it is), or
// when watch saw a signal or the deadline first.
std::optional<base::file_descriptor>
unpacked_kernel(int image, const payload_facts &payload, boot_watch &watch);

// The guest's initramfs in a new memory file; none after saying why. With
// scenarios, each build's scenario launcher goes in beside it.
std::optional<base::file_descriptor> make_initramfs(const machine &target,
                                                    bool scenarios);

} // namespace kernel
