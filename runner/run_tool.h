// The whole runner, as main runs it; tool.cpp holds it.
#pragma once

#include <span>

namespace runner {

// The whole runner, as main runs it: its exit status.
int run_tool(std::span<char *const> arguments);

} // namespace runner
