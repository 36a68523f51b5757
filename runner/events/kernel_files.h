// The mount points that the events context's file systems need.
#pragma once

#include <string>

namespace runner {

// Each directory of path, as mkdir -p makes them: a guest's PID 1 makes
// its mount points itself, a guest has no /sys.
void make_directories(const std::string &path);

} // namespace runner
