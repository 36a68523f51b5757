// Why the kernel refuses a program with ENOEXEC: a foreign architecture's
// binfmt_misc handler and qemu, or the x32 ABI.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace runner {

// Why the kernel refused a program with ENOEXEC, from the start of its
// file: the binfmt_misc handler and the qemu (which installed says is on
// PATH) that its architecture needs, or the x32 ABI; empty for a file
// that is no ELF, or too short for its header.
std::string
foreign_program_reason(std::span<const std::byte> header,
                       const std::function<bool(std::string_view)> &installed);
// The same for the file at path; empty where it cannot be read.
std::string foreign_program_reason(const std::string &path);
// A pair's skip reason for a program that the kernel refused with ENOEXEC:
// "cannot run here: Exec format error: " and why.
std::string exec_format_refusal(const std::string &path);
// Whether this machine executes the program, before a wrapper or a
// runtime is given it: the runner's own exec of it, which never lets it
// run; exec_format_refusal where the kernel refuses it with ENOEXEC,
// empty otherwise (any other failure is the runs' to meet).
std::string execution_refusal(const std::string &program);

} // namespace runner
