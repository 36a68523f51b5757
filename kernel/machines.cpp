// The machines the tool boots, one row each, how an image names its
// machine, and the command lines built from a row.
#include "kernel_tool.h"

#include "boot/qemu.h"
#include "boot/uml.h"

#include "io.h"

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
    machine{"x86_64", qemu_system, "qemu-system-x86_64", "qemu-system-x86",
            pc_options, "ttyS0", x86_64_words, "exec-tid-check-run",
            x86_64_builds, image_kind::bzimage, "an x86-64 bzImage"},
    machine{"aarch64", qemu_system, "qemu-system-aarch64", "qemu-system-arm",
            virt_options, "ttyAMA0", "", "exec-tid-check-run-aarch64",
            aarch64_builds, image_kind::arm64, "an arm64 Image"},
    machine{"armhf", qemu_system, "qemu-system-arm", "qemu-system-arm",
            armhf_options, "ttyAMA0", "", "exec-tid-check-run-armhf",
            armhf_builds, image_kind::zimage, "an ARM zImage"},
    machine{"i386", qemu_system, "qemu-system-i386", "qemu-system-x86",
            pc_options, "ttyS0", x86_words, "exec-tid-check-run-i386",
            i386_builds, image_kind::bzimage_32, "a 32-bit x86 bzImage"},
    machine{"ppc64le", qemu_system, "qemu-system-ppc64", "qemu-system-ppc",
            ppc64le_options, "hvc0", "", "exec-tid-check-run-ppc64le",
            ppc64le_builds, image_kind::ppc64le, "a ppc64le ELF vmlinux"},
    machine{"s390x", qemu_system, "qemu-system-s390x", "qemu-system-misc",
            s390x_options, "ttysclp0", "", "exec-tid-check-run-s390x",
            s390x_builds, image_kind::s390x, "an s390x image"},
    // With two CPUs qemu 7.2's Malta hangs before the kernel's first line.
    machine{"mips64el", qemu_system, "qemu-system-mips64el", "qemu-system-mips",
            mips64el_options, "ttyS0", "", "exec-tid-check-run-mips64el",
            mips64el_builds, image_kind::mips64el, "a mips64el ELF vmlinux", 1},
    // With two CPUs qemu 7.2 now and then never starts Debian 13's kernel
    // on a busy host: OpenSBI's banner, then no line at all, the boot hart
    // taking page faults in the kernel's exception entry for ever and the
    // other parked (3 of 337 loaded boots; with one CPU 0 of 540).
    machine{"riscv64", qemu_system, "qemu-system-riscv64", "qemu-system-misc",
            riscv64_options, "ttyS0", "", "exec-tid-check-run-riscv64",
            riscv64_builds, image_kind::riscv64, "a RISC-V Image", 1},
    // The kernel itself is run (boot/uml.cpp), with one CPU: it is built
    // with CONFIG_NR_CPUS=1. Without printk.time kernel lines would pass
    // as the report's; the two initcalls benchmark RAID algorithms for
    // half a second, for md devices that the guest has none of.
    machine{"um",
            user_mode_linux,
            "",
            "user-mode-linux",
            {},
            "tty0",
            "printk.time=1 "
            "initcall_blacklist=raid6_select_algo,calibrate_xor_blocks",
            "exec-tid-check-run",
            uml_builds,
            image_kind::uml,
            "a User-mode Linux kernel",
            1},
};

// Memory for the guest; a reboot (a panic) ends qemu. A lab's qemu gets
// these too, after the row's CPUs.
constexpr std::array guest_options{"-m"sv, "512M"sv, "-no-reboot"sv};

// One thing an image carries: bytes at an offset, each compared under its
// mask (none: all of each byte).
struct mark {
  std::size_t at;
  std::string_view bytes;
  std::string_view mask = {};
};

// An image is of a kind when it carries all of the kind's marks.
struct signature {
  image_kind kind;
  std::span<const mark> marks;
};

// The boot protocol's "HdrS" at 0x202 marks a bzImage; bit 0 of its
// xloadflags (0x236, XLF_KERNEL_64) says it has the 64-bit entry.
constexpr std::array bzimage_marks{mark{0x202, "HdrS"},
                                   mark{0x236, "\x01", "\x01"}};
constexpr std::array bzimage_32_marks{mark{0x202, "HdrS"},
                                      mark{0x236, "\x00"sv, "\x01"}};
// The arm64 Image header carries "ARM\x64" (that is "ARMd") at 0x38.
constexpr std::array arm64_marks{mark{0x38, "ARMd"}};
// A zImage's magic, 0x016f2818, little-endian at 0x24.
constexpr std::array zimage_marks{mark{0x24, "\x18\x28\x6f\x01"}};
// ELF: the magic, the class (64-bit) and byte order (little-endian), and
// e_machine at 18 in that order: EM_PPC64 (21), EM_MIPS (8).
constexpr std::array ppc64le_marks{mark{0, "\x7f"
                                           "ELF\x02\x01"},
                                   mark{18, "\x15\x00"sv}};
constexpr std::array mips64el_marks{mark{0, "\x7f"
                                            "ELF\x02\x01"},
                                    mark{18, "\x08\x00"sv}};
// The RISC-V Image header carries its magic2, "RSC\x05", at 0x38, where
// arm64's has its own.
constexpr std::array riscv64_marks{mark{0x38, "RSC\x05"}};
// The s390x kernel's header says "S390EP" at 0x10008.
constexpr std::array s390x_marks{mark{0x10008, "S390EP"}};

constexpr std::array signatures{
    signature{image_kind::bzimage, bzimage_marks},
    signature{image_kind::bzimage_32, bzimage_32_marks},
    signature{image_kind::arm64, arm64_marks},
    signature{image_kind::zimage, zimage_marks},
    signature{image_kind::ppc64le, ppc64le_marks},
    signature{image_kind::s390x, s390x_marks},
    signature{image_kind::mips64el, mips64el_marks},
    signature{image_kind::riscv64, riscv64_marks}};

using header = std::vector<std::byte>;

std::string_view text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// As much of the header as the stream holds.
std::size_t read_head(int fd, header &head) {
  head.resize(header_size);
  std::size_t length = 0;
  while (length < head.size()) {
    base::result<std::size_t> count =
        base::read_some(fd, std::span(head).subspan(length));
    if (!count || *count == 0) {
      break;
    }
    length += *count;
  }
  return length;
}

// The start of a gzip-compressed image, through gzip itself, which reads
// the image through the tool's own descriptor.
std::size_t read_gzip_head(int image, header &head) {
  base::result<helper> gzip =
      start_helper({"gzip", "-dc", "/proc/self/fd/" + std::to_string(image)});
  return gzip ? read_head(gzip->output.get(), head) : 0;
}

bool carries(std::string_view start, const mark &wanted) {
  if (start.size() < wanted.at + wanted.bytes.size()) {
    return false;
  }
  for (std::size_t index = 0; index < wanted.bytes.size(); ++index) {
    const auto mask = static_cast<unsigned char>(
        wanted.mask.empty() ? '\xff' : wanted.mask[index]);
    if (((static_cast<unsigned char>(start[wanted.at + index]) ^
          static_cast<unsigned char>(wanted.bytes[index])) &
         mask) != 0) {
      return false;
    }
  }
  return true;
}

// "(an x86-64 bzImage, an arm64 Image, ...; plain or gzip-compressed)".
std::string kinds_known() {
  std::string list = "(";
  for (const machine &row : machine_table) {
    if (list.size() > 1) {
      list += ", ";
    }
    list += row.image_name;
  }
  return list + "; plain or gzip-compressed)";
}

const machine *machine_of_kind(image_kind kind) {
  for (const machine &row : machine_table) {
    if (row.kind == kind) {
      return &row;
    }
  }
  return nullptr;
}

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

image_match machine_of_image(const image_reader &image) {
  if (std::optional<image_match> elf = x86_64_elf_match(image)) {
    return *elf;
  }
  if (!text_of(image.head()).starts_with("\x1f\x8b")) {
    return machine_of_header(image.head(), false);
  }
  header head;
  const std::size_t length = read_gzip_head(image.descriptor(), head);
  return machine_of_header(std::span(head).first(length), true);
}

image_match machine_of_header(std::span<const std::byte> head,
                              bool compressed) {
  const std::string_view start =
      text_of(head.first(std::min(head.size(), header_size)));
  for (const signature &kind : signatures) {
    if (std::ranges::all_of(kind.marks, [start](const mark &wanted) {
          return carries(start, wanted);
        })) {
      return {machine_of_kind(kind.kind), {}, compressed};
    }
  }
  return {nullptr, "is not a kernel image this tool can boot " + kinds_known()};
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
  line += " quiet panic=-1 exec_tid_check.runs=" + std::to_string(chosen.runs);
  // Every exec_tid_check.NAME setting for the guest's runner goes here,
  // after the runs: a LAVA job takes this same line.
  if (!chosen.contexts.empty()) {
    line += " exec_tid_check.context=" + chosen.contexts;
  }
  if (!chosen.scenarios.empty()) {
    line += " exec_tid_check.scenario=" + chosen.scenarios;
  }
  if (!chosen.filter.empty()) {
    line += " exec_tid_check.filter=" + chosen.filter;
  }
  if (chosen.fail_fast) {
    line += " exec_tid_check.fail_fast=1";
  }
  // Under TCG every exec at a new random address has its code translated
  // anew: fixed addresses make a run two to three times cheaper there. A
  // lab boots the kernel as it is set, under KVM or on a board.
  if (who == command_line_for::this_tool && target.boots().emulates(chosen)) {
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
