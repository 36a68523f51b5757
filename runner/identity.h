// A process's identity across its exec: what /proc and a pidfd show of the
// run's process at its start, in its new image and at its end, and the
// properties of it that the exec broke.
#pragma once

#include "file_descriptor.h"
#include "observations.h"
#include "process_status.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace runner {

// /proc/PID/stat read now; none when it cannot be read or parsed.
std::optional<process_identity> read_identity(pid_t pid);
// The threads of the process other than pid that /proc/PID/task lists and
// that are neither zombies nor dead; none when the list cannot be read.
std::optional<std::vector<pid_t>> other_live_threads(pid_t pid);
// The file the process runs, as /proc/PID/exe names it; none when it
// cannot be read.
std::optional<std::string> image_of(pid_t pid);
// Whether the pidfd still refers to a process (a zombie too): a signal 0
// through it finds one; the error where it does not; none where the
// kernel cannot say (no pidfd_send_signal).
std::optional<int> pidfd_refusal(const base::file_descriptor &pidfd);

// What the runner saw of a run's process, where the run is the launcher
// itself (no wrapper between): at its start, while its new image ran (when
// the verdict line came before the end), and at its end, before it was
// reaped.
struct identity_looks {
  std::optional<process_identity> at_start;
  std::optional<process_identity> in_new_image;
  std::optional<process_identity> at_end;
  // Threads other than the PID alive beside the new image; none: not
  // looked at.
  std::optional<std::vector<pid_t>> other_threads;
  // At the end: 0 where a signal 0 through the runner's pidfd of the
  // launcher still found the process, else its error; none: no pidfd, or
  // no pidfd_send_signal.
  std::optional<int> pidfd_refusal;
  // Whether the end, which waitid reported, had reached the pidfd too;
  // none: no pidfd.
  std::optional<bool> pidfd_ended;
  // A wait for the run's PID reported its end, but no wait for any child
  // had within output_end_bound of its outputs' end.
  bool end_missed_by_any_child_wait = false;
};
// The properties of the process's identity that its exec broke: each in
// words, with the values seen before and after.
struct identity_findings {
  std::vector<std::string> problems;
  std::vector<seen_fact> facts;
  std::vector<seen_item> seen;
};
identity_findings judge_identity(const identity_looks &looks, pid_t pid);

} // namespace runner
