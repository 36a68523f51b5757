// exec-tid-check-kernel started as a whole program, and the starts of
// stand-in kernel images that it recognises.
#pragma once

#include "program.h"
#include "scratch_directory.h"

#include <stddef.h>
#include <stdint.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace exec_tid_check_test {

constexpr char usage_line[] =
    "usage: exec-tid-check-kernel [OPTION...] KERNEL...\n"
    "       exec-tid-check-kernel --lava-job DIR [--base-url URL] [OPTION...] "
    "KERNEL\n"
    "       exec-tid-check-kernel --write-initramfs FILE [--arch ARCH] "
    "KERNEL\n"
    "       exec-tid-check-kernel --list | --help | --version\n";

std::string kernel_tool();

// Standard error without the lines that name a build this tree lacks:
// which builds a tree has is its own affair, and the tool names each.
std::string without_builds_left_out(const std::string &err);

// The tool with these arguments and settings added to the environment;
// the lines that name a build this tree lacks are left out of its
// standard error.
Result run_kernel_tool(const std::vector<std::string> &arguments,
                       const std::vector<std::string> &settings = {});

// The tool refused for want of a machine's guest runner: a tree without
// the cross builds (the sanitizer build) has none but the x86-64 one.
bool lacks_guest_runner(const Result &result);
// The tool refused for want of the machine's qemu-system, which it names
// with its Debian package.
bool lacks_qemu(const Result &result);

// The start of an image with a boot header's magic at its offset.
std::string image_with_magic(size_t at, const std::string &magic);
// An x86-64 bzImage (bit 0 of its xloadflags, XLF_KERNEL_64, set) with one
// setup sector after the boot sector and no protected-mode code: the 1024
// bytes its header declares are all there.
std::string bzimage();
std::string arm64_image();
// A RISC-V Image: its magic2 "RSC\x05" where arm64 has its magic.
std::string riscv_image();
// A bzImage with one setup sector whose xloadflags lack XLF_KERNEL_64.
std::string bzimage_32();
// An ARM zImage: its magic, 0x016f2818, little-endian at 0x24.
std::string zimage();
// The s390x kernel's "S390EP" at 0x10008.
std::string s390x_image();
// The start of an ELF file: class, byte order, and e_machine in that order.
std::string elf_image(char elf_class, char data, const std::string &machine);
// 64-bit little-endian ELF kernels: EM_PPC64 (21) and EM_MIPS (8).
std::string ppc64le_vmlinux();
std::string mips64el_vmlinux();

// A stand-in guest's shell lines: its report of one ok point, between the
// runner's marker lines, ending with that status (each line ends "\r\n",
// as on a console).
std::string guest_report_script(int status);
// The number's size bytes, little-endian, at an offset of bytes.
void put_little_endian(std::string &bytes, size_t at, uint32_t value,
                       size_t size);
// An arm64 Image with an EFI stub's PE header whose one section's raw data
// ends at raw_end, and an image_size (the memory it takes) of its own.
std::string arm64_image_declaring(uint32_t raw_end, uint32_t image_size);
// The same PE header behind a RISC-V Image's: its offset at 0x3c too.
std::string riscv_image_declaring(uint32_t raw_end, uint32_t image_size);
// A bzImage of boot protocol 2.15 with one setup sector, whose payload
// follows it.
std::string bzimage_with_payload(const std::string &payload);
// An x86-64 ELF file with one program header for each note segment given
// (offset, size), then body.
std::string
vmlinux_with_notes(const std::vector<std::pair<uint64_t, uint64_t>> &notes,
                   const std::string &body);

// The kernel tool with fake qemus of the test's own.
class KernelTool : public ScratchDirectory {
protected:
  // A qemu-system-x86_64 (or another) of the test's own, first on PATH,
  // that records its PID and its arguments, then runs script.
  std::vector<std::string>
  fake_qemu(const std::string &script,
            const std::string &name = "qemu-system-x86_64") {
    write_file(name,
               "#!/bin/sh\necho $$ >'" + scratch.string() +
                   "/qemu.pid'\n"
                   "printf '%s\\n' \"$@\" >'" +
                   scratch.string() + "/qemu.args'\n" + script,
               0755);
    return {"PATH=" + scratch.string() + ":/usr/bin:/bin"};
  }
  pid_t fake_qemu_pid() {
    std::ifstream file(scratch.string() + "/qemu.pid");
    pid_t pid = 0;
    file >> pid;
    return pid;
  }
  std::string fake_qemu_arguments() {
    std::ifstream file(scratch.string() + "/qemu.args");
    std::string arguments;
    for (std::string line; std::getline(file, line);) {
      arguments += line + "\n";
    }
    return arguments;
  }
};

// Several kernels: each fake guest's behaviour is a shell snippet beside
// its image (IMAGE.guest), which the one fake qemu runs for it.
class SeveralKernels : public KernelTool {
protected:
  std::vector<std::string> fake_qemus() {
    const std::string script = "while [ $# -gt 0 ]; do\n"
                               // The tool names the image by its own
                               // descriptor: the path behind it.
                               "  [ \"$1\" = -kernel ] && "
                               "kernel=$(readlink -f \"$2\")\n"
                               "  shift\n"
                               "done\n"
                               "name=${kernel##*/}\n"
                               "echo $$ >'" +
                               scratch.string() +
                               "'/$name.pid\n"
                               ". \"$kernel.guest\"\n";
    const auto settings = fake_qemu(script);
    for (const char *other : {"qemu-system-mips64el", "qemu-system-aarch64"}) {
      std::filesystem::create_symlink(scratch / "qemu-system-x86_64",
                                      scratch / other);
    }
    return settings;
  }
  // An image and its guest's behaviour.
  std::string kernel(const std::string &name, const std::string &image,
                     const std::string &guest) {
    write_file(name + ".guest", guest);
    return write_file(name, image);
  }
  static std::string reporting(const std::string &points, int status) {
    return "printf 'exec-tid-check-run: guest report begins\\r\\n'\n"
           "printf 'TAP version 13\\r\\n# kernel %s #1 SMP\\r\\n1..1\\r\\n' "
           "\"$name\"\n"
           "printf '" +
           points +
           "'\n"
           "printf 'exec-tid-check-run: guest report ends, status " +
           std::to_string(status) + "\\r\\n'\n";
  }
  pid_t guest_pid(const std::string &name) {
    std::ifstream file(scratch / (name + ".pid"));
    pid_t pid = 0;
    file >> pid;
    return pid;
  }
};

} // namespace exec_tid_check_test
