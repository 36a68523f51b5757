// exec-tid-check-kernel's main; the tool is in tool.cpp.
#include "bisect.h"
#include "tool.h"

#include <cstddef>
#include <span>

// The status call returns is the exit code, unless bisect is set: then bisect_status derives it
// from status and how.
int main(int argc, char **argv) {
  bool bisect = false;
  kernel::call_end how = kernel::call_end::judged;
  const int status =
      kernel::call(std::span<char *const>(argv, static_cast<std::size_t>(argc)),
                   bisect, how);
  return bisect ? kernel::bisect_status(status, how) : status;
}
