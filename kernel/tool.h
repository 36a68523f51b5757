// The kernel tool as main runs it: the command line taken, the kernels
// checked and booted, and the report passed on.
#pragma once

#include "bisect.h"

#include <span>

namespace kernel {

// The whole tool: its status, and how the call ended.
int call(std::span<char *const> words, bool &bisect, call_end &how);

} // namespace kernel
