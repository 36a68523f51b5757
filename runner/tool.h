// The runner's front: options, the programs named or found, the verdict.
#pragma once

#include <span>

namespace runner {

// The whole runner, as main runs it: its exit status.
int run_tool(std::span<char *const> arguments);

} // namespace runner
