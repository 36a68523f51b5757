// Why a program that the kernel refused with ENOEXEC cannot run here, from
// what its ELF header says it is for: which emulator and binfmt_misc
// handler would run it, or the kernel option an x32 program needs. And,
// before a wrapper starts a program, whether this machine executes it at
// all: the runner's own exec of it, stopped before its first instruction.
#include "foreign_program.h"

#include "discovery.h"
#include "result.h"

#include "argument_vector.h"
#include "file_descriptor.h"
#include "io.h"
#include "spawn.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace runner {
namespace {

// The ELF header up to e_machine: e_ident (16 bytes), e_type (2), e_machine
// (2).
constexpr std::size_t header_size = 20;
constexpr std::size_t class_at = 4;
constexpr std::size_t data_at = 5;
constexpr std::size_t machine_at = 18;
constexpr unsigned char elf_class_32 = 1;
constexpr unsigned char elf_class_64 = 2;
constexpr unsigned char little_endian = 1;
constexpr unsigned char big_endian = 2;
constexpr unsigned machine_x86_64 = 62;

// The architectures whose builds run under qemu-user: the name the builds
// and run-emulated give it, and its qemu.
struct emulated_machine {
  unsigned machine;
  unsigned char elf_class;
  std::string_view name;
  std::string_view qemu;
};
constexpr std::array<emulated_machine, 6> emulated_machines{{
    {183, elf_class_64, "aarch64", "qemu-aarch64"},
    {243, elf_class_64, "riscv64", "qemu-riscv64"},
    {40, elf_class_32, "armhf", "qemu-arm"},
    {21, elf_class_64, "ppc64le", "qemu-ppc64le"},
    {22, elf_class_64, "s390x", "qemu-s390x"},
    {8, elf_class_64, "mips64el", "qemu-mips64el"},
}};

} // namespace

std::string
foreign_program_reason(std::span<const std::byte> header,
                       const std::function<bool(std::string_view)> &installed) {
  if (header.size() < header_size || std::memcmp(header.data(),
                                                 "\x7f"
                                                 "ELF",
                                                 4) != 0) {
    return {};
  }
  const auto byte = [header](std::size_t at) {
    return std::to_integer<unsigned>(header[at]);
  };
  const unsigned data = byte(data_at);
  if (data != little_endian && data != big_endian) {
    return {};
  }
  const unsigned machine = data == little_endian
                               ? byte(machine_at) | byte(machine_at + 1) << 8U
                               : byte(machine_at) << 8U | byte(machine_at + 1);
  const unsigned elf_class = byte(class_at);
  if (machine == machine_x86_64 && elf_class == elf_class_32) {
    return "this kernel runs no x32 program (CONFIG_X86_X32_ABI, and "
           "syscall.x32=y on the command line)";
  }
  for (const emulated_machine &row : emulated_machines) {
    if (row.machine != machine || row.elf_class != elf_class) {
      continue;
    }
    const std::string handler =
        "no binfmt_misc handler for " + std::string(row.name);
    if (!installed(row.qemu)) {
      return handler + ", and no " + std::string(row.qemu) +
             " on PATH: install qemu-user and qemu-user-binfmt";
    }
    return handler +
           ": install qemu-user-binfmt, or run the runner inside "
           "run-emulated " +
           std::string(row.name);
  }
  return "no binfmt_misc handler for ELF machine " + std::to_string(machine);
}

std::string foreign_program_reason(const std::string &path) {
  std::array<std::byte, header_size> header{};
  base::result<base::file_descriptor> file = base::open_file(path, O_RDONLY);
  if (!file) {
    return {};
  }
  if (!base::read_at(file->get(), 0, header)) {
    return {};
  }
  return foreign_program_reason(header, [](std::string_view command) {
    return command_found(std::string(command));
  });
}

std::string exec_format_refusal(const std::string &path) {
  const std::string why = foreign_program_reason(path);
  return std::string("cannot run here: ") + std::strerror(ENOEXEC) +
         (why.empty() ? "" : ": ") + why;
}

std::string execution_refusal(const std::string &program) {
  const base::result<base::file_descriptor> null =
      base::open_file("/dev/null", O_RDWR);
  if (!null) {
    return {};
  }
  base::argument_vector argv{program};
  base::spawn_request spawn;
  spawn.path = program.c_str();
  spawn.argv = argv.data();
  spawn.input = null->get();
  spawn.output = null->get();
  spawn.error = null->get();
  spawn.die_with_parent = true;
  // Traced, the program stops at its exec before it runs a step of its
  // own; a runner that is traced itself cannot trace, and the program is
  // killed as soon as its exec has succeeded instead.
  std::optional<base::error> failure;
  for (const bool traced : {true, false}) {
    spawn.traced = traced;
    base::result<base::started_child> started = base::spawn_started(spawn);
    if (!started) {
      return {};
    }
    // A started program is killed and reaped as its owner goes.
    failure = base::start_failure(started->exec_report);
    if (!failure || base::is_exec_failure(*failure)) {
      break;
    }
  }
  if (failure && base::is_exec_failure(*failure) &&
      failure->number == ENOEXEC) {
    return exec_format_refusal(program);
  }
  return {};
}

} // namespace runner
