// What the wrapper of --under needs before its first run.
#pragma once

#include "settings.h"

namespace runner {

// Before the first run under a wrapper, the wrapper's one run on a helper
// of the runner's own: why it runs no program here, in
// chosen.under_refusal.
void probe_wrapper(settings &chosen);

} // namespace runner
