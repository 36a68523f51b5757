// Whether a seccomp filter is the likely cause of a refused namespace.
#include "seccomp_filter.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace runner {

// A kernel with namespaces that refuses one with EPERM to a process under
// a seccomp filter: the filter, most likely (Docker's default profile
// refuses clone and unshare with namespace flags so).
bool under_seccomp_filter() {
  return ::access("/proc/self/ns/user", F_OK) == 0 &&
         ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == SECCOMP_MODE_FILTER;
}

} // namespace runner
