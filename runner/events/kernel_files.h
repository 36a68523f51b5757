// The kernel's small files, read whole, and the mount points that the
// events context's file systems need.
#pragma once

#include "result.h"

#include <string>

namespace runner {

// The whole of a small file of the kernel's: tracefs's, a cgroup's, /proc's.
base::result<std::string> read_small_file(const std::string &path);
// Each directory of path, as mkdir -p makes them: a guest's PID 1 makes
// its mount points itself, a guest has no /sys.
void make_directories(const std::string &path);

} // namespace runner
