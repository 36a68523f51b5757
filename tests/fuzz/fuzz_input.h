// What the fuzz targets share: libFuzzer's bytes as the tools take them
// (a span, a file, words of a command line, text).
#pragma once

#include "file_descriptor.h"
#include "io.h"
#include "memory_file.h"

#include "../support/refused_calls.h"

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
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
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
  if (!exec_tid_check_test::refuse_calls({SYS_execve, SYS_execveat}, EPERM)) {
    __builtin_trap();
  }
}

} // namespace fuzz
