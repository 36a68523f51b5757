// A file that lives in memory only (memfd), owned like any descriptor.
#pragma once

#include "file_descriptor.h"
#include "result.h"

namespace base {

// flags as memfd_create takes them: 0 lets a child inherit it and read it
// by its /proc/self/fd path; MFD_CLOEXEC keeps it from children.
result<file_descriptor> make_memory_file(const char *name, unsigned flags);

} // namespace base
