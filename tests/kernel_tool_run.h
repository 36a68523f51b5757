// exec-tid-check-kernel started as a whole program, and the starts of
// stand-in kernel images that it recognises.
#pragma once

#include "program.h"

#include <stddef.h>

#include <string>
#include <vector>

namespace exec_tid_check_test {

constexpr char usage_line[] =
    "usage: exec-tid-check-kernel "
    "[--arch x86_64|aarch64|armhf|i386|ppc64le|s390x|mips64el|um] [--runs N] "
    "[--jobs J] [--timeout SECONDS] [--accel tcg|kvm] [--context LIST] "
    "[--append TEXT] [--uml-tree initrd|hostfs] [--bisect] [--lava-job DIR "
    "[--base-url URL] | --write-initramfs FILE] KERNEL...\n";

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

} // namespace exec_tid_check_test
