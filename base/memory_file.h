// A file that lives in memory only (memfd), owned like any descriptor, and
// a read-only mapping of a file, unmapped when its owner is dropped.
#pragma once

#include "file_descriptor.h"
#include "result.h"

#include <cstddef>
#include <span>

namespace base {

// flags as memfd_create takes them: 0 lets a child inherit it and read it
// by its /proc/self/fd path; MFD_CLOEXEC keeps it from children.
result<file_descriptor> make_memory_file(const char *name, unsigned flags);

class file_mapping {
public:
  file_mapping() = default;
  ~file_mapping() { reset(); }
  file_mapping(file_mapping &&other) noexcept : bytes_(other.bytes_) {
    other.bytes_ = {};
  }
  file_mapping &operator=(file_mapping &&other) noexcept;
  file_mapping(const file_mapping &) = delete;
  file_mapping &operator=(const file_mapping &) = delete;

  [[nodiscard]] std::span<const std::byte> bytes() const { return bytes_; }
  void reset();

  // The first size bytes of a file the caller owns and nobody shortens (a
  // memory file): a file cut under a mapping faults at each read past its
  // end. An empty file maps to no bytes.
  static result<file_mapping> of(int fd, std::size_t size);

private:
  std::span<const std::byte> bytes_;
};

} // namespace base
