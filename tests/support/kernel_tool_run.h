// exec-tid-check-kernel started as a whole program, and what a stand-in
// guest prints for it. The stand-in images are stand_in_images.h's, the
// fixtures with fake qemus kernel_tool_fixtures.h's.
#pragma once

#include "program.h"

#include <string>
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

// A stand-in guest's shell lines: its report of one ok point, between the
// runner's marker lines, ending with that status (each line ends "\r\n",
// as on a console).
std::string guest_report_script(int status);

} // namespace exec_tid_check_test
