// The plain context's start of a run, which the other contexts build on.
#pragma once

#include "context.h"
#include "result.h"
#include "spawn.h"

namespace runner {

// Starts the program as the plain context does, with changes to the spawn
// request: the other contexts build on it.
base::result<started_run> start_spawned(const run_request &request,
                                        base::spawn_request &spawn);

} // namespace runner
