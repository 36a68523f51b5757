// --list: what can run here, instead of any point.
#pragma once

#include "settings.h"

#include <string>
#include <vector>

namespace runner {

// Each context, scenario and build, one a line, and whether it can run
// here, found by one run of each (the builds named or found); the
// runner's exit status.
int list_here(const settings &chosen, const std::vector<std::string> &paths);

} // namespace runner
