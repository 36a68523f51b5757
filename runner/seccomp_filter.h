// Whether the runner runs under a seccomp filter, which likely refused a
// namespace that the kernel would have made; and the words that say so.
#pragma once

namespace runner {

bool under_seccomp_filter();
constexpr const char *seccomp_profile_words =
    "a seccomp profile such as a container's (the runner runs under a "
    "seccomp filter: see Seccomp in /proc/self/status)";

} // namespace runner
