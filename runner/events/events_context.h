// The events context: the kernel's own account of each run, read from its
// sched tracepoints and the proc connector.
#pragma once

#include "context.h"
#include "settings.h"

#include <cstddef>
#include <memory>

namespace runner {

// The events context with a ring buffer of data_pages pages a CPU, read
// only as each run ends: a seam for a test of a ring that overflows.
std::unique_ptr<context> make_events_with_ring(const settings &chosen,
                                               std::size_t data_pages);

} // namespace runner
