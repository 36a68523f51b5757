// A line of the tool's own on standard error, "exec-tid-check-kernel:
// MESSAGE", for what a step says of its own failure.
#pragma once

#include <cstdio>
#include <string>

namespace kernel {

inline void say(const std::string &message) {
  std::fprintf(stderr, "exec-tid-check-kernel: %s\n", message.c_str());
}

} // namespace kernel
