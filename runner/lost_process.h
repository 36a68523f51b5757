// What /proc and the kernel's wait calls show of a run that was killed and
// whose end has not come.
#pragma once

#include "file_descriptor.h"
#include "observations.h"
#include "result.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace runner {

// Facts for the report, and the thread IDs /proc still lists for it.
struct lost_process_view {
  std::vector<seen_fact> facts;
  seen_item threads;
};
lost_process_view look_at_lost_process(pid_t pid,
                                       const base::file_descriptor &pidfd);
// The numbers among a directory's entry names (PIDs in /proc, thread IDs
// in /proc/PID/task), sorted; at most a million.
base::result<std::vector<pid_t>> numbered_entries(const std::string &path);
// A pidfd for the process, or none where the kernel has no pidfd_open:
// the error says why.
base::result<base::file_descriptor> open_pidfd(pid_t pid);

} // namespace runner
