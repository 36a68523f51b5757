/*
 * Creates memory files and maps files read-only. An empty span stands for no mapping, so a
 * moved-from owner has nothing to unmap.
 */
#include "memory_file.h"

#include <sys/mman.h>

namespace base {

result<file_descriptor> make_memory_file(const char *name, unsigned flags) {
  const int fd = ::memfd_create(name, flags);
  if (fd < 0) {
    return last_error("memfd_create");
  }
  return file_descriptor(fd);
}

file_mapping &file_mapping::operator=(file_mapping &&other) noexcept {
  if (this != &other) {
    reset();
    bytes_ = other.bytes_;
    other.bytes_ = {};
  }
  return *this;
}

void file_mapping::reset() {
  if (!bytes_.empty()) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): munmap's type
    ::munmap(const_cast<std::byte *>(bytes_.data()), bytes_.size());
  }
  bytes_ = {};
}

result<file_mapping> file_mapping::of(int fd, std::size_t size) {
  file_mapping mapping;
  // mmap refuses a length of 0 with EINVAL, so this case never reaches it.
  if (size == 0) {
    return mapping;
  }
  void *at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) {
    return last_error("mmap");
  }
  // The mapping keeps the file alive by itself: fd may be closed after this.
  mapping.bytes_ = std::span(static_cast<const std::byte *>(at), size);
  return mapping;
}

} // namespace base
