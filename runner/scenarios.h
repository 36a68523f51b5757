// The arrangements of threads before the exec that a scenario launcher
// makes. main-waits is the program's own: for it the runner starts the
// program itself.
#pragma once

#include "guest_protocol.h"

#include <cstddef>
#include <string_view>

namespace runner {

// As --scenario and a guest's kernel command line name them.
using protocol::main_waits;
using protocol::scenario_names;

// How many threads other than the leader call execve in a scenario: two
// race in racing-execs, and the loser may be ended before or after its
// call is seen.
using protocol::racing_execs;
constexpr std::size_t most_worker_execs(std::string_view scenario) {
  return scenario == racing_execs ? 2 : 1;
}

} // namespace runner
