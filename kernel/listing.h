// --list: what can boot here instead of a boot.
#pragma once

#include <span>
#include <string_view>

namespace kernel {

// Each machine, context, scenario and build, one a line, and whether it
// can boot or run here, and why not; the tool's exit status. The contexts
// and scenarios are those the guest's runner knows, the program's own
// scenario first.
int list_machines(std::span<const std::string_view> contexts,
                  std::span<const std::string_view> scenarios);

} // namespace kernel
