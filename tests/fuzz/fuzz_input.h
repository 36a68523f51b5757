// What the fuzz targets share: libFuzzer's bytes as the tools take them
// (a span, a file, words of a command line, text).
#pragma once

#include "file_descriptor.h"
#include "io.h"
#include "memory_file.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fuzz {

inline std::span<const std::byte> bytes_of(const std::uint8_t *data,
                                           std::size_t size) {
  return std::as_bytes(std::span(data, size));
}

inline std::string_view text_of(const std::uint8_t *data, std::size_t size) {
  return {reinterpret_cast<const char *>(data), size};
}

// A memory file holding the bytes, read from its start, as the tool reads
// an image through its descriptor.
inline base::file_descriptor file_of(std::span<const std::byte> bytes) {
  base::result<base::file_descriptor> file =
      base::make_memory_file("fuzz-input", MFD_CLOEXEC);
  if (!file || !base::write_all(file->get(), bytes)) {
    __builtin_trap();
  }
  return std::move(*file);
}

// Words separated by NUL bytes, after name: an argument vector.
struct words {
  std::vector<std::string> owned;
  std::vector<char *> pointers;

  words(std::string_view name, std::string_view text) {
    owned.emplace_back(name);
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find('\0', start), text.size());
      owned.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
    for (std::string &word : owned) {
      pointers.push_back(word.data());
    }
  }
  [[nodiscard]] std::span<char *const> all() const { return pointers; }
};

// Standard output, where some parsers print what they read, goes nowhere:
// libFuzzer speaks on standard error.
inline void silence_standard_output() {
  base::result<base::file_descriptor> null =
      base::open_file("/dev/null", O_WRONLY);
  if (!null || ::dup2(null->get(), 1) < 0) {
    __builtin_trap();
  }
}

// No program runs from here on: execve and execveat fail with EPERM. A
// parser that probes a program its input names (the runner's oci:RUNTIME,
// which it asks for --version) then finds none, instead of the fuzzer
// running whatever it guessed on this machine. The sanitizers' symbolizer,
// which libFuzzer and a report need, is started first and stays.
inline void forbid_exec() {
  std::array<char, 256> frame{};
  __sanitizer_symbolize_pc(__builtin_return_address(0), "%p %F %L",
                           frame.data(), frame.size());
  constexpr auto allow = static_cast<std::uint32_t>(SECCOMP_RET_ALLOW);
  constexpr auto refuse = static_cast<std::uint32_t>(
      SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
  std::array<sock_filter, 7> program{{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, allow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, allow),
  }};
  // The last instruction above allows; the refusal follows it.
  std::array<sock_filter, 8> whole{};
  std::copy(program.begin(), program.end(), whole.begin());
  whole.back() = BPF_STMT(BPF_RET | BPF_K, refuse);
  const sock_fprog filter{static_cast<unsigned short>(whole.size()),
                          whole.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    __builtin_trap();
  }
}

} // namespace fuzz
