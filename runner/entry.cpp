// exec-tid-check-run's main; the tool is in tool.cpp.
#include "run_tool.h"

#include <cstddef>
#include <span>

int main(int argc, char **argv) {
  return runner::run_tool(
      std::span<char *const>(argv, static_cast<std::size_t>(argc)));
}
