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

} // namespace base
