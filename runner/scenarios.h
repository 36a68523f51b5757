// The arrangements of threads before the exec that a scenario launcher
// makes. main-waits is the program's own: for it the runner starts the
// program itself.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace runner {

inline constexpr std::string_view main_waits = "main-waits";
inline constexpr std::array<std::string_view, 5> scenario_names{
    main_waits, "leader-exited", "many-threads", "racing-execs",
    "creating-threads"};

// How many threads other than the leader call execve in a scenario: two
// race in racing-execs, and the loser may be ended before or after its
// call is seen.
inline constexpr std::string_view racing_execs = "racing-execs";
constexpr std::size_t most_worker_execs(std::string_view scenario) {
  return scenario == racing_execs ? 2 : 1;
}

} // namespace runner
