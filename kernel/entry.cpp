// exec-tid-check-kernel's main; the tool is in tool.cpp.
#include "tool.h"

#include <cstddef>
#include <span>

int main(int argc, char **argv) {
  return kernel::run_tool(
      std::span<char *const>(argv, static_cast<std::size_t>(argc)));
}
