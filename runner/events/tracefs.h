// Where the kernel's tracefs is.
#pragma once

#include <string>

namespace runner {

// Where tracefs is, mounted if need be in a mount namespace of the
// runner's own, private, so that the host's tree never sees it; the
// namespace ends with the runner. As a guest's PID 1 the runner makes the
// mount point itself: a guest has no /sys.
// Empty, with the reason in problem, where there is none.
std::string find_tracefs(std::string &problem);

} // namespace runner
