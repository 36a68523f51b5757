// How long the runner waits for each step of a run's end.
#pragma once

#include <chrono>

namespace runner {

// A run that leads a process group of its own (a wrapper: --under, an OCI
// runtime's CLI) is stopped so that it can clean up after itself: at the
// timeout or an interrupt its group gets SIGTERM, and this long later
// SIGKILL.
constexpr std::chrono::seconds wrapper_grace(5);
// How long after its SIGKILL a run's end may take to come. A run whose end
// has not come by then is one the kernel lost: the runner stops waiting for
// it, and leaves it to the kernel.
constexpr std::chrono::seconds end_bound(10);
// How long after both its outputs have ended a run's end may take to come.
// The program never closes them itself: the kernel closes them as the last
// thread exits, just before it reports the end. A run whose end has not
// come by then is one the kernel lost, named at once, not at the timeout.
constexpr std::chrono::seconds output_end_bound(3);

} // namespace runner
