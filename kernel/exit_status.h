// How the tool ends: its exit statuses, and a fault of its own that ends it
// without a verdict.
#pragma once

#include "result.h"

#include <stdexcept>

namespace kernel {

constexpr int status_ok = 0;
constexpr int status_not_ok = 1;
constexpr int status_bad_input = 2;
constexpr int status_no_verdict = 3;

// A failure of the tool itself, not of a guest: said by main, and the
// tool ends without a verdict.
struct tool_fault : std::runtime_error {
  explicit tool_fault(const base::error &failure)
      : std::runtime_error(failure.describe()) {}
};

} // namespace kernel
